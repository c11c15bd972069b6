// The encodings the simulator checks the console's requests against.

#include "tools/central-sim/sim_codec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cv_central_sim;

TEST(SimCodec, Base64RoundTripsAndRefusesTheWrongForm) {
    // RFC 4648 vectors, then bytes whose encodings differ between the two alphabets.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(base64Encode(v.first), v.second);
        std::string out, err;
        ASSERT_TRUE(base64Decode(v.second, false, &out, &err)) << err;
        EXPECT_EQ(out, v.first);
    }
    const std::string bytes("\xfb\xff\xfe", 3);
    EXPECT_EQ(base64Encode(bytes), "+//+");
    EXPECT_EQ(base64Encode(bytes, true), "-__-");

    struct Case {
        const char* text;
        bool urlSafe;
        bool ok;
    };
    const Case cases[] = {
        {"-__-", true, true},
        {"+//+", true, false},        // standard alphabet where URL-safe is required
        {"-__-", false, false},       // URL-safe alphabet where standard is required
        {"Zg", true, false},          // padding missing
        {"Zg==", true, true},
        {"Z=g=", true, false},        // padding inside
        {"Zm9v\n", false, false},     // white space
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(base64Decode(c.text, c.urlSafe, &out, &err), c.ok) << c.text << " " << err;
        if (!c.ok) EXPECT_FALSE(err.empty());
    }
}

TEST(SimCodec, FormBodiesMustBeUrlEncoded) {
    std::vector<FormField> fields;
    std::string err;
    // The console's encoding of the value "a&b=c d" and of a Chinese text.
    ASSERT_TRUE(parseFormBody("JSESSIONID=x1&v=a%26b%3Dc+d&w=%E7%8E%8B", &fields, &err)) << err;
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1].value, "a&b=c d");
    EXPECT_EQ(fields[2].value, "\xe7\x8e\x8b");
    EXPECT_EQ(formEncode("a&b=c d*-._~"), "a%26b%3Dc+d*-._%7E");

    for (const char* bad : {"a=b c", "a=%zz", "a=%4", "a=1&&b=2", "a=\xe7\x8e\x8b", "p=/x"}) {
        EXPECT_FALSE(parseFormBody(bad, &fields, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
    EXPECT_TRUE(parseFormBody("", &fields, &err));
    EXPECT_TRUE(fields.empty());
}

TEST(SimCodec, MultipartPartsKeepTheirBytes) {
    const std::string ct = "multipart/form-data; boundary=\"b0undary\"";
    const std::string file("bin\r\n--b0undar\0y", 16);
    const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\nP\r\n"
                             "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.enz\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n"
                             + file + "\r\n--b0undary--\r\n";
    std::vector<MultipartPart> parts;
    std::string err;
    ASSERT_TRUE(parseMultipart(ct, body, &parts, &err)) << err;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "policy");
    EXPECT_FALSE(parts[0].hasFilename);
    EXPECT_EQ(parts[0].data, "P");
    EXPECT_EQ(parts[1].filename, "a.enz");
    EXPECT_EQ(parts[1].data, file);

    EXPECT_FALSE(parseMultipart("multipart/form-data", body, &parts, &err));          // no boundary
    EXPECT_FALSE(parseMultipart(ct, "--b0undary\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end",
                                &parts, &err));
}

TEST(SimCodec, TimeTextsAreShanghaiTimeWhateverTheZone) {
    // 2025-03-07 14:05:09 UTC is 22:05:09 in Asia/Shanghai.
    const int64_t t = 1741356309;
    EXPECT_EQ(shanghaiTimeText(t), "2025-03-07 22:05:09");
    int64_t back = 0;
    ASSERT_TRUE(parseShanghaiTimeText("2025-03-07 22:05:09", &back));
    EXPECT_EQ(back, t);
    for (const char* bad : {"2025-03-07T22:05:09", "2025-02-30 10:00:00", "2025-03-07 24:00:00", "", "2025-3-7 1:2:3"})
        EXPECT_FALSE(parseShanghaiTimeText(bad, &back)) << bad;

    ASSERT_TRUE(parseGmtDate("Fri, 07 Mar 2025 14:05:09 GMT", &back));
    EXPECT_EQ(back, t);
    EXPECT_FALSE(parseGmtDate("Thu, 07 Mar 2025 14:05:09 GMT", &back));  // wrong weekday
    EXPECT_FALSE(parseGmtDate("Fri, 7 Mar 2025 14:05:09 GMT", &back));
}

TEST(SimCodec, IdsAndCookies) {
    EXPECT_TRUE(isValidId("S2026001"));
    EXPECT_TRUE(isValidId(std::string(64, 'a')));
    for (const std::string bad : {std::string(), std::string(65, 'a'), std::string("a/b"), std::string("a.b"),
                                  std::string("\xe7\x8e\x8b")})
        EXPECT_FALSE(isValidId(bad)) << bad;

    bool found = false;
    EXPECT_EQ(cookieValue("a=1; JSESSIONID=abc ; b=2", "JSESSIONID", &found), "abc");
    EXPECT_TRUE(found);
    cookieValue("a=1", "JSESSIONID", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(md5Hex("hello"), "5d41402abc4b2a76b9719d911017c592");
}
