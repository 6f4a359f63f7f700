// DOS names onto POSIX paths: the interface is platform/paths.h.
#pragma once
#include "platform/paths.h"
