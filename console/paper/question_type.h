// Question type codes of the paper model and the scoring registry.
#pragma once

#include <QtGlobal>

namespace cv_paper {

// The 8-bit question type code carried by papers, templates and answer rows.
using QuestionType = quint8;

namespace question_type {

constexpr QuestionType SingleChoice = 1;
constexpr QuestionType MultiChoice = 2;
constexpr QuestionType Judge = 3;
constexpr QuestionType Blank = 4;
constexpr QuestionType Composite = 20;
constexpr QuestionType Browser = 60;
constexpr QuestionType ShowPlain = 100;

// 21-23 and 31-33: office document operations.
constexpr bool isOperation(int t) { return (t >= 21 && t <= 23) || (t >= 31 && t <= 33); }
// 51-59: web operations.
constexpr bool isWeb(int t) { return t >= 51 && t <= 59; }
// The show items that have a show body (103, 108 and 109 have a generic one).
constexpr bool hasShowBody(int t)
{
    return (t >= 100 && t <= 102) || (t >= 104 && t <= 107) || t == 110;
}
constexpr bool isChoice(int t) { return t == SingleChoice || t == MultiChoice; }

} // namespace question_type
} // namespace cv_paper
