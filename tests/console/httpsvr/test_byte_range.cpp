#include "console/httpsvr/byte_range.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

using cv_httpsvr::ByteRangeResult;
using cv_httpsvr::parseByteRange;

TEST(ParseByteRange, OneRangeAgainstAThousandBytes) {
    struct Case {
        const char* header;
        ByteRangeResult result;
        qint64 start;
        qint64 length;
    } cases[] = {
        {"", ByteRangeResult::NoRange, 0, -1},
        {"   ", ByteRangeResult::NoRange, 0, -1},
        {"bytes=0-99", ByteRangeResult::Satisfiable, 0, 100},
        {"BYTES=0-99", ByteRangeResult::Satisfiable, 0, 100},
        {" bytes = 0 - 99 ", ByteRangeResult::Invalid, 0, -1},   // the unit is "bytes=" exactly
        {"bytes= 0 - 99 ", ByteRangeResult::Satisfiable, 0, 100},
        {"bytes=900-", ByteRangeResult::Satisfiable, 900, 100},
        {"bytes=900-5000", ByteRangeResult::Satisfiable, 900, 100},
        {"bytes=-100", ByteRangeResult::Satisfiable, 900, 100},
        {"bytes=-5000", ByteRangeResult::Satisfiable, 0, 1000},
        {"bytes=0-", ByteRangeResult::Satisfiable, 0, 1000},
        {"bytes=999-999", ByteRangeResult::Satisfiable, 999, 1},
        {"bytes=0-99,200-299", ByteRangeResult::Invalid, 0, -1},
        {"bytes=abc", ByteRangeResult::Invalid, 0, -1},
        {"bytes=100-50", ByteRangeResult::Invalid, 0, -1},
        {"bytes=-0", ByteRangeResult::Invalid, 0, -1},
        {"bytes=1000-", ByteRangeResult::Invalid, 0, -1},
        {"bytes=-", ByteRangeResult::Invalid, 0, -1},
        {"bytes=", ByteRangeResult::Invalid, 0, -1},
        {"items=0-1", ByteRangeResult::Invalid, 0, -1},
        {"bytes=-1-2", ByteRangeResult::Invalid, 0, -1},
    };
    for (const Case& c : cases) {
        qint64 start = 42, length = 42;
        EXPECT_EQ(parseByteRange(c.header, 1000, &start, &length), c.result) << c.header;
        EXPECT_EQ(start, c.start) << c.header;
        EXPECT_EQ(length, c.length) << c.header;
    }
}

TEST(ParseByteRange, EmptyAndUnknownSizes) {
    EXPECT_EQ(parseByteRange("bytes=0-0", 0, nullptr, nullptr), ByteRangeResult::Invalid);
    EXPECT_EQ(parseByteRange("bytes=-1", 0, nullptr, nullptr), ByteRangeResult::Invalid);
    qint64 start = 0, length = 0;
    EXPECT_EQ(parseByteRange("bytes=5000-", -1, &start, &length), ByteRangeResult::Satisfiable);
    EXPECT_EQ(start, 5000);
    EXPECT_EQ(length, -1);
}

TEST(ServeFileWithRange, FileErrorsWriteNothing) {
    cv_test::TempDir dir;
    for (const std::string& path : {dir.file("missing.bin"), dir.path()}) {
        cv_httpsvr::RawResponse res;
        QString error;
        EXPECT_FALSE(cv_httpsvr::serveFileWithRange(QString::fromStdString(path), res, &error, 0, -1));
        EXPECT_EQ(error.toStdString(), "cannot open file: " + path);
        EXPECT_TRUE(res.headers.empty());
        EXPECT_EQ(res.status, -1);
    }
}

TEST(ServeFileWithRange, UnsatisfiableRangeWrites416) {
    cv_test::TempDir dir;
    ASSERT_TRUE(cv_test::writeFile(dir.file("f.bin"), std::string(10, 'x')));
    for (qint64 start : {10, 25, -1}) {
        cv_httpsvr::RawResponse res;
        EXPECT_TRUE(cv_httpsvr::serveFileWithRange(QString::fromStdString(dir.file("f.bin")), res,
                                                   nullptr, start, 5));
        EXPECT_EQ(res.status, 416) << start;
        EXPECT_EQ(cv_httpsvr::rawHeader(res, "Content-Range"), "bytes */10");
    }
}
