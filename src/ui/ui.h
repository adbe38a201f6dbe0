#pragma once
// Everything the two programs share on the widget side.
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/logpane.h"
#include "ui/placement.h"
#include "ui/system.h"
#include "ui/tray.h"
