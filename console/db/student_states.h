// The codes of student_state's three state columns, by name.
//
// The columns keep these numbers. A value read from a row stays an int32_t: kNoStateRow stands
// for "no row", and a number the console never writes must stay visible as it is. Such a value
// is compared with a name, and a name goes to SQL as a bound value or through stored():
//
//     if (dao.examStateOf(code) == ExamState::Submitted) ...
//     db.execute(conn, "UPDATE student_state SET up_state = ? WHERE student_code = ?",
//                {stored(UpState::Uploaded), bindText(code)});
//     QStringLiteral(" WHERE exam_state = %1").arg(stored(ExamState::InExam))
#pragma once

#include <cstdint>
#include <type_traits>

namespace cv_mivo {

// exam_state: where the student is in the exam.
enum class ExamState : int32_t {
    NotStarted = 0,   // no paper yet: a fresh login, or after a reset
    InExam = 1,       // the paper is assembled and the student answers it
    Submitted = 2,    // the paper is submitted: the exam has ended for the student
};

// up_state: whether the submitted paper reached the central platform.
enum class UpState : int32_t {
    NotUploaded = 0,
    Uploaded = 1,
};

// re_state: whether a retest was applied for the submitted student.
enum class ReState : int32_t {
    NoRetest = 0,
    RetestApplied = 1,
};

// What a read of a state gives for a student without a student_state row.
constexpr int32_t kNoStateRow = -1;

template <typename State>
struct IsStudentState : std::false_type {};
template <>
struct IsStudentState<ExamState> : std::true_type {};
template <>
struct IsStudentState<UpState> : std::true_type {};
template <>
struct IsStudentState<ReState> : std::true_type {};

// The number a column holds for `state`.
template <typename State, typename = std::enable_if_t<IsStudentState<State>::value>>
constexpr int32_t stored(State state) {
    return static_cast<int32_t>(state);
}

// A column's number as read (any int32_t, -1 without a row) against a name.
template <typename State, typename = std::enable_if_t<IsStudentState<State>::value>>
constexpr bool operator==(int32_t value, State state) {
    return value == stored(state);
}
template <typename State, typename = std::enable_if_t<IsStudentState<State>::value>>
constexpr bool operator!=(int32_t value, State state) {
    return value != stored(state);
}

} // namespace cv_mivo
