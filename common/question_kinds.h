// Question kinds by name: the type codes that papers, answer rows, the exam engine and the agent
// carry, and the tests on them; and the exam kinds a service is created with. Std-only, so the
// console, the engine and the agent share it; the pages have the same names in
// web/common/kinds.js.
//
//     if (cv_kind::isWeb(type)) ...            // 51 to 59
//     if (type == cv_kind::Composite) ...      // 20
//
// A code that is none of the kinds below is graded generically (trimmed equality of the texts).
#pragma once

namespace cv_kind {

constexpr int SingleChoice = 1;   // one right option
constexpr int MultiChoice = 2;    // several right options
constexpr int Judge = 3;          // true or false
constexpr int Blank = 4;          // fill in the blanks
constexpr int Composite = 20;     // sub-questions, each with a kind of its own

// Office document operations. 21 to 23 open in the office suite on the student's machine, where
// the agent grades them; 31 to 33 are office operations that nothing on the machine opens or
// grades, so no answer of theirs is taken from a page or the agent.
constexpr int OfficeText = 21;           // a text document (.docx)
constexpr int OfficeSpreadsheet = 22;    // a spreadsheet (.xlsx)
constexpr int OfficePresentation = 23;   // a presentation (.pptx)
constexpr int OtherOfficeFirst = 31;
constexpr int OtherOfficeLast = 33;
// Every office operation code, in order.
inline constexpr int OfficeOperations[] = {OfficeText,       OfficeSpreadsheet,    OfficePresentation,
                                           OtherOfficeFirst, OtherOfficeFirst + 1, OtherOfficeLast};

// Web operations: the student builds pages, the agent grades them.
constexpr int WebFirst = 51;
constexpr int WebLast = 59;

constexpr int Browser = 60;   // a browser operation

// Show-only items (no answer); 103, 108 and 109 have no show body of their own.
constexpr int ShowFirst = 100;
constexpr int ShowPlain = 100;   // a plain show item: its answer row carries no details
constexpr int ShowLast = 110;

// Codes of the central platform's question bank that have no kind here (graded generically),
// yet count with a class in the statistics and are valid answers: 5 to 7 with the objective
// kinds, 41, 42 and 99 with the operations. 99 marks its answer row as composite.
constexpr int BankIndefinite = 5;   // choice with any number of right options
constexpr int BankMatching = 6;     // connect the pairs
constexpr int BankOrdering = 7;     // put in order
constexpr int BankOperationFirst = 41;
constexpr int BankOperationLast = 42;
constexpr int BankComposite = 99;

constexpr bool isChoice(int t) { return t == SingleChoice || t == MultiChoice; }
// Choice, judge and blank: graded by their reference answer alone.
constexpr bool isObjective(int t) { return t >= SingleChoice && t <= Blank; }
// The office suite's documents, 21 to 23.
constexpr bool isOfficeDocument(int t) { return t >= OfficeText && t <= OfficePresentation; }
constexpr bool isOtherOffice(int t) { return t >= OtherOfficeFirst && t <= OtherOfficeLast; }
// Every office operation: 21 to 23 and 31 to 33.
constexpr bool isOfficeOperation(int t) { return isOfficeDocument(t) || isOtherOffice(t); }
constexpr bool isWeb(int t) { return t >= WebFirst && t <= WebLast; }
constexpr bool isShow(int t) { return t >= ShowFirst && t <= ShowLast; }
// The show items that have a show body.
constexpr bool hasShowBody(int t) { return isShow(t) && t != 103 && t != 108 && t != 109; }
// The bank's codes without a kind here: 5 to 7, 41, 42 and 99.
constexpr bool isBankCode(int t) {
    return (t >= BankIndefinite && t <= BankOrdering) ||
           (t >= BankOperationFirst && t <= BankOperationLast) || t == BankComposite;
}

// The statistics' classes: objective 1 to 7; operation 21 to 23, 31 to 33, 41, 42, 51 to 60
// and 99 to 110.
constexpr bool isObjectiveClass(int t) { return t >= SingleChoice && t <= BankOrdering; }
constexpr bool isOperationClass(int t) {
    return isOfficeOperation(t) || (t >= BankOperationFirst && t <= BankOperationLast) || isWeb(t) ||
           t == Browser || t == BankComposite || isShow(t);
}

// The kinds an answer may name: every kind with a body of its own, and the bank's codes.
constexpr bool isAnswerable(int t) {
    return isObjective(t) || t == Composite || isOfficeOperation(t) || isWeb(t) || t == Browser ||
           hasShowBody(t) || isBankCode(t);
}

// Exam kinds: a service's examFrom, the kind of the exam on the central platform. Only a
// retestable exam takes retests, and its exam data comes from the platform's exam-check document.
constexpr int ExamOrdinary = 1;
constexpr int ExamPractice = 11;
constexpr int ExamHomework = 12;
constexpr int ExamQuiz = 13;
constexpr int ExamRetestable = 21;

constexpr bool isExamKind(int k) {
    return k == ExamOrdinary || k == ExamPractice || k == ExamHomework || k == ExamQuiz || k == ExamRetestable;
}

} // namespace cv_kind
