// Every line of the office add-in SDK goes to its data log: level info, tag "wpssdk".
//
//   WPSSDK_LOG << "[WpsServer] started, version=" << version;
#pragma once

#include "common/cv_log.h"

#define WPSSDK_LOG ::cv_common::CvLogStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Info, "wpssdk")
