#include "agent/core/config_text.h"

#include <gtest/gtest.h>

#include <sstream>

using nlohmann::json;

TEST(ConfigText, TrimBlank) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \tvalue\r", "value"}, {"value\n", "value\n"}, {"   ", ""}, {"", ""},
        {"\r\n", "\n"},        {" a b ", "a b"},       {"\t\r x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(cv_agent::trimBlank(c.in), c.out) << "[" << c.in << "]";
}

TEST(ConfigText, WriteIniSection) {
    struct Case {
        json object;
        std::string out;
    };
    const Case cases[] = {
        {json::object(), ""},
        {json("text"), ""},
        {json::array({1}), ""},
        {json{{"z", 1}, {"a", "x"}, {"m", true}, {"e", ""}}, "[s]\na=x\ne=\nm=true\nz=1\n\n"},
        {json{{"f", 1.5}, {"o", json::object()}, {"l", json::array()}, {"n", nullptr}, {"b", false}, {"u", 7u}, {"neg", -3}},
         "[s]\nb=false\nneg=-3\nu=7\n\n"},
        {json{{"f", 1.5}}, "[s]\n\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        cv_agent::writeIniSection(out, "s", c.object);
        EXPECT_EQ(out.str(), c.out) << c.object.dump();
    }
}

TEST(ConfigText, WriteIniKey) {
    struct Case {
        json value;
        std::string out;
    };
    const Case cases[] = {
        {json("x"), "k=x\n"}, {json(""), ""},          {json(true), "k=true\n"}, {json(false), "k=false\n"},
        {json(42), "k=42\n"}, {json(-1), "k=-1\n"},    {json(2.5), ""},          {json(nullptr), ""},
        {json::array({"a"}), ""}, {json::object(), ""},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        cv_agent::writeIniKey(out, "k", c.value);
        EXPECT_EQ(out.str(), c.out) << c.value.dump();
    }
}
