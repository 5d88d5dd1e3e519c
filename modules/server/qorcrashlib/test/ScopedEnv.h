#pragma once
#include "testsupport/ScopedEnv.h"
