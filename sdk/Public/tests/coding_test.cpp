// The generic coder's rules, shown on small field tables of its own.
#include <coding/JsonCoder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillon {

struct Sample {
    std::int64_t count = 0;
    std::optional<Data> bytes;
    std::optional<URL> address;
    std::vector<std::string> names;
};

template <>
struct coding::Fields<Sample> {
    static constexpr auto list = std::tuple{
        field("count", &Sample::count),
        field("bytes", &Sample::bytes),
        field("address", &Sample::address),
        field("names", &Sample::names),
    };
};

namespace {

using Kind = DecodingError::Kind;

std::optional<Kind> failureOf(std::string_view json) {
    try {
        coding::decode<Sample>(json);
        return std::nullopt;
    } catch (const DecodingError &e) {
        return e.kind();
    }
}

TEST(JsonCoder, IntegersAreRangeChecked) {
    const std::pair<const char *, std::optional<std::int64_t>> rows[] = {
        {"0", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1e19", std::nullopt},
        {"1e400", std::nullopt},
        {"1.5", std::nullopt},
        {"3.0", 3},
        {"-2e3", -2000},
    };
    for (const auto &[number, expected] : rows) {
        SCOPED_TRACE(number);
        const std::string json = std::string(R"({"count":)") + number + R"(,"names":[]})";
        if (expected) {
            EXPECT_EQ(coding::decode<Sample>(json).count, *expected);
        } else {
            const auto kind = failureOf(json);
            EXPECT_TRUE(kind == Kind::dataCorrupted) << (kind ? int(*kind) : -1);
        }
    }
}

TEST(JsonCoder, StrictTypesAndPresence) {
    const std::pair<const char *, std::optional<Kind>> rows[] = {
        {R"({"count":1,"names":[]})", std::nullopt},
        {R"({"count":1,"names":[],"extra":{"ignored":true}})", std::nullopt},
        {R"({"count":"1","names":[]})", Kind::typeMismatch},
        {R"({"count":true,"names":[]})", Kind::typeMismatch},
        {R"({"count":1,"names":[1]})", Kind::typeMismatch},
        {R"({"count":1,"names":{}})", Kind::typeMismatch},
        {R"({"count":1})", Kind::keyNotFound},
        {R"({"count":null,"names":[]})", Kind::valueNotFound},
        {R"({"count":1,"names":[],"bytes":null,"address":null})", std::nullopt},
        {R"({"count":1,"names":[],"bytes":"AAE="})", std::nullopt},
        {R"({"count":1,"names":[],"bytes":"AAE"})", Kind::dataCorrupted},
        {R"({"count":1,"names":[],"bytes":"AA E="})", Kind::dataCorrupted},
        {R"({"count":1,"names":[],"bytes":7})", Kind::typeMismatch},
        {R"({"count":1,"names":[],"address":"https://vessa.example/v1?x=%20"})", std::nullopt},
        {R"({"count":1,"names":[],"address":""})", Kind::dataCorrupted},
        {R"({"count":1,"names":[],"address":"https://bad host/"})", Kind::dataCorrupted},
        {R"([])", Kind::typeMismatch},
        {R"({"count":1,"names":[]} x)", Kind::dataCorrupted},
        {R"({"count":1,"names":[],})", Kind::dataCorrupted},
        {"{\"count\":1,\"names\":[\"\xFF\"]}", Kind::dataCorrupted},
        {"", Kind::dataCorrupted},
        {R"({"count":1,"names":["\udc00"]})", Kind::dataCorrupted},
        {R"({"count":1,"names":["\ud83d\ude00"]})", std::nullopt},
        {R"({"count":1,"count":2,"names":[]})", std::nullopt},
    };
    for (const auto &[json, expected] : rows) EXPECT_EQ(failureOf(json), expected) << json;
}

// Nesting deeper than the parser allows is malformed text like any other, not the parser's own exception.
TEST(JsonCoder, DeepNestingIsDataCorrupted) {
    for (const auto &[open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
        SCOPED_TRACE(open);
        std::string json;
        for (int i = 0; i < 600; ++i) json += open;
        json += "1";
        for (int i = 0; i < 600; ++i) json += close;
        EXPECT_EQ(failureOf(json), Kind::dataCorrupted);
    }
}

TEST(JsonCoder, ErrorsNameWhereDecodingFailed) {
    try {
        coding::decode<Sample>(R"({"count":1,"names":["a",2]})");
        FAIL();
    } catch (const DecodingError &e) {
        EXPECT_EQ(e.codingPath(), "names[1]");
        EXPECT_EQ(e.kind(), Kind::typeMismatch);
    }
}

TEST(JsonCoder, EncodesCompactlyInFieldOrder) {
    Sample sample;
    sample.count = -5;
    sample.bytes = Data{0x00, 0x01, 0xFF};
    sample.names = {"a\"b\\c", "строка\n\x01"};
    EXPECT_EQ(coding::encode(sample), R"({"count":-5,"bytes":"AAH/","names":["a\"b\\c","строка\n\u0001"]})");

    const Sample back = coding::decode<Sample>(coding::encode(sample));
    EXPECT_EQ(back.bytes, sample.bytes);
    EXPECT_EQ(back.names, sample.names);
}

TEST(JsonCoder, EncodingRefusesWhatJsonCannotHold) {
    Sample sample;
    sample.names = {"\xC3"};
    EXPECT_THROW(coding::encode(sample), EncodingError);

    coding::JsonWriter writer;
    EXPECT_THROW(writer.number(std::nan("")), EncodingError);
    EXPECT_THROW(writer.number(std::numeric_limits<double>::infinity()), EncodingError);
}

TEST(JsonCoder, NumbersWriteTheirShortestForm) {
    const std::pair<double, const char *> rows[] = {{3600, "3600"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e22, "1e+22"}};
    for (const auto &[value, text] : rows) {
        coding::JsonWriter writer;
        writer.number(value);
        EXPECT_EQ(writer.take(), text);
    }
}

}  // namespace
}  // namespace quillon
