#pragma once
#include "clock.h"
#include "datagram.h"
#include "settings.h"
#include "text.h"
