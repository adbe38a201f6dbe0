#pragma once
#include "clock.h"
#include "datagram.h"
#include "files.h"
#include "hostport.h"
#include "settings.h"
#include "text.h"
