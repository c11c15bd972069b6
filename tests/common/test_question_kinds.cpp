#include "common/question_kinds.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

namespace {

// The codes of a set, written as ranges of the paper format, apart from the header's constants.
std::set<int> codes(std::initializer_list<std::pair<int, int>> ranges) {
    std::set<int> out;
    for (const auto& r : ranges)
        for (int t = r.first; t <= r.second; ++t) out.insert(t);
    return out;
}

struct Row {
    const char* name;
    bool (*test)(int);
    std::set<int> members;
};

} // namespace

// Every predicate against its set, over every 8-bit code and the ends of the int range.
TEST(QuestionKinds, EachTestHoldsForExactlyItsCodes) {
    const std::vector<Row> rows = {
        {"isChoice", cv_kind::isChoice, codes({{1, 2}})},
        {"isObjective", cv_kind::isObjective, codes({{1, 4}})},
        {"isOfficeDocument", cv_kind::isOfficeDocument, codes({{21, 23}})},
        {"isOtherOffice", cv_kind::isOtherOffice, codes({{31, 33}})},
        {"isOfficeOperation", cv_kind::isOfficeOperation, codes({{21, 23}, {31, 33}})},
        {"isWeb", cv_kind::isWeb, codes({{51, 59}})},
        {"isShow", cv_kind::isShow, codes({{100, 110}})},
        {"hasShowBody", cv_kind::hasShowBody, codes({{100, 102}, {104, 107}, {110, 110}})},
        {"isBankCode", cv_kind::isBankCode, codes({{5, 7}, {41, 42}, {99, 99}})},
        {"isObjectiveClass", cv_kind::isObjectiveClass, codes({{1, 7}})},
        {"isOperationClass", cv_kind::isOperationClass, codes({{21, 23}, {31, 33}, {41, 42}, {51, 60}, {99, 110}})},
        {"isAnswerable", cv_kind::isAnswerable,
         codes({{1, 7}, {20, 23}, {31, 33}, {41, 42}, {51, 60}, {99, 102}, {104, 107}, {110, 110}})},
        {"isExamKind", cv_kind::isExamKind, codes({{1, 1}, {11, 13}, {21, 21}})},
    };
    std::vector<int> probes = {INT_MIN, -1, 256, 1000, INT_MAX};
    for (int t = 0; t < 256; ++t) probes.push_back(t);
    for (const Row& row : rows)
        for (int t : probes) EXPECT_EQ(row.test(t), row.members.count(t) == 1) << row.name << "(" << t << ")";
    EXPECT_EQ(std::set<int>(std::begin(cv_kind::OfficeOperations), std::end(cv_kind::OfficeOperations)),
              codes({{21, 23}, {31, 33}}));
}
