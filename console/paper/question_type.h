// The question type code of the paper model and the scoring registry. The codes by name and the
// tests on them are common/question_kinds.h (cv_kind), which the engine and the agent share.
#pragma once

#include "common/question_kinds.h"

#include <QtGlobal>

namespace cv_paper {

// The 8-bit question type code carried by papers, templates and answer rows.
using QuestionType = quint8;

} // namespace cv_paper
