#pragma once
#include "clock.h"
#include "datagram.h"
#include "files.h"
#include "settings.h"
#include "text.h"
