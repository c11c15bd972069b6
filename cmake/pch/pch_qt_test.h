// Shared precompiled header of the test programs with Qt (cmake/CvBuildSpeed.cmake).
#pragma once
#include "pch_qt.h"

#include <gtest/gtest.h>
