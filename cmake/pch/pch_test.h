// Shared precompiled header of the test programs without Qt (cmake/CvBuildSpeed.cmake).
#pragma once
#include "pch_plain.h"

#include <gtest/gtest.h>
