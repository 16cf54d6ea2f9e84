// Numbers from outside: only whole values in the field's range get through; everything else is a
// JSON library error that names the field and never repeats the value.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tindrel/engine/checkednumber.h"

namespace {

using nlohmann::json;
using QD::checkedNumber;

struct Case {
    const char* name;
    json value;
    std::optional<std::int64_t> expected;  // empty: refused
};

// Runs `cases` through checkedNumber<T> and checks the result or the refusal.
template <typename T>
void check(const std::vector<Case>& cases, const char* field) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(checkedNumber<T>(c.value, field), static_cast<T>(*c.expected));
            continue;
        }
        try {
            (void)checkedNumber<T>(c.value, field);
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const json::exception& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(field), std::string::npos) << text;
            // The value itself stays out of the message that reaches the log.
            const std::string dumped = c.value.dump();
            if (dumped.size() > 3) {
                EXPECT_EQ(text.find(dumped), std::string::npos) << text;
            }
        }
    }
}

TEST(CheckedNumber, PortsFromOutside) {
    check<std::uint16_t>(
        {
            {"zero", 0, 0},
            {"highest", 65535, 65535},
            {"a whole number written as a fraction", 3128.0, 3128},
            {"exponent form of a whole number", json::parse("4.43e2"), 443},
            {"one past the range", 65536, std::nullopt},
            {"negative", -1, std::nullopt},
            {"most negative", std::numeric_limits<std::int64_t>::min(), std::nullopt},
            {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
            {"fractional", 80.5, std::nullopt},
            {"policy reproducer 1e30", json::parse("1e30"), std::nullopt},
            {"proxy reproducer 1e300", json::parse("1e300"), std::nullopt},
            {"beyond 64 bits but whole", json::parse("18446744073709551616"), std::nullopt},
            {"negative huge", json::parse("-1e300"), std::nullopt},
            {"text", "80", std::nullopt},
            {"boolean", true, std::nullopt},
            {"null", nullptr, std::nullopt},
            {"array", json::array({80}), std::nullopt},
            {"object", json::object({{"port", 80}}), std::nullopt},
        },
        "proxy port");
}

TEST(CheckedNumber, NarrowerRangesAndSignedTypes) {
    EXPECT_EQ(checkedNumber<std::uint32_t>(json(32), "prefixlen", 0, 32), 32u);
    EXPECT_THROW(checkedNumber<std::uint32_t>(json(33), "prefixlen", 0, 32), json::out_of_range);
    EXPECT_EQ(checkedNumber<std::uint8_t>(json(255), "policy protocol"), 255);
    EXPECT_THROW(checkedNumber<std::uint8_t>(json(262), "policy protocol"), json::out_of_range);
    EXPECT_EQ(checkedNumber<std::uint32_t>(json(4294967295u), "endpoint id"), 4294967295u);
    EXPECT_THROW(checkedNumber<std::uint32_t>(json(4294967296u), "endpoint id"), json::out_of_range);
    EXPECT_EQ(checkedNumber<std::int64_t>(json(std::numeric_limits<std::int64_t>::min()), "n"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(checkedNumber<std::int64_t>(json::parse("-9.223372036854775808e18"), "n"),
              std::numeric_limits<std::int64_t>::min());
    // 2^63 itself is one past the largest signed 64-bit value.
    EXPECT_THROW(checkedNumber<std::int64_t>(json::parse("9.223372036854775808e18"), "n"), json::out_of_range);
    EXPECT_THROW(checkedNumber<std::int32_t>(json(-2147483649LL), "n"), json::out_of_range);
    // Not a number at all is a type error, as the library's own conversions give.
    EXPECT_THROW(checkedNumber<std::uint16_t>(json("443"), "policy port"), json::type_error);
}

TEST(CheckedNumber, TheMessageNamesTheFieldAndTheRange) {
    try {
        (void)checkedNumber<std::uint16_t>(json::parse("1e300"), "proxy port");
        ADD_FAILURE() << "accepted";
    } catch (const json::out_of_range& e) {
        EXPECT_STREQ(e.what(), "[json.exception.out_of_range.406] proxy port must be a whole number from 0 to 65535");
    }
    try {
        (void)checkedNumber<std::uint16_t>(json("secret-looking text"), "proxy port");
        ADD_FAILURE() << "accepted";
    } catch (const json::type_error& e) {
        EXPECT_STREQ(e.what(), "[json.exception.type_error.302] proxy port must be a number");
    }
}

// Numbers in text keep the value that atoi and strtol give them while it fits; what would wrap or
// be undefined there is refused, by the field's name and range alone.
TEST(CheckedNumber, LeadingNumbersInText) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct TextCase {
        const char* text;
        std::optional<std::int64_t> expected;  // empty: no digits
        bool refused;
    };
    const std::vector<TextCase> cases = {
        {"42", 42, false},
        {"0", 0, false},
        {" \t\n\v\f\r42", 42, false},
        {"+42", 42, false},
        {"-42", -42, false},
        {"-0", 0, false},
        {"42abc", 42, false},
        {"4.9", 4, false},
        {"0x1f", 0, false},
        {"0000000000000000000000000042", 42, false},
        {"9223372036854775807", kMax, false},
        {"-9223372036854775808", kMin, false},
        {"", std::nullopt, false},
        {"   ", std::nullopt, false},
        {"abc", std::nullopt, false},
        {"+", std::nullopt, false},
        {"- 1", std::nullopt, false},
        {"+-1", std::nullopt, false},
        {"9223372036854775808", std::nullopt, true},
        {"-9223372036854775809", std::nullopt, true},
        {"18446744073709551616", std::nullopt, true},
        {"99999999999999999999999999999999", std::nullopt, true},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.refused) {
            EXPECT_THROW(QD::leadingInteger(c.text, "n", kMin, kMax), std::out_of_range);
            continue;
        }
        EXPECT_EQ(QD::leadingInteger(c.text, "n", kMin, kMax), c.expected);
    }

    // A narrower range refuses, naming the field, what the wider one took.
    try {
        (void)QD::checkedLeadingNumber<std::uint16_t>("65536", "port");
        ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "port must be a whole number from 0 to 65535");
    }
    try {
        (void)QD::checkedLeadingNumber<std::uint32_t>("-1", "endpoint");
        ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "endpoint must be a whole number from 0 to 4294967295");
    }
    // Without digits a number is required, and refused.
    try {
        (void)QD::checkedLeadingNumber<std::uint16_t>(" x80", "port");
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "port must be a number");
    }
    EXPECT_EQ(QD::checkedLeadingNumber<std::uint16_t>("65535", "port"), 65535);
    EXPECT_EQ(QD::checkedLeadingNumber<std::int32_t>("-2147483648", "n"), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
