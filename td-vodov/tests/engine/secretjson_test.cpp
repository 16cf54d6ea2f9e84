#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tindrel/engine/secretjson.h"

namespace {

using nlohmann::json;
using Bound = QD::SecretJsonBoundsError::Bound;

TEST(SecretJson, TextsAreRefusedExactlyBeyondTheirBounds) {
    struct Case {
        const char* text;
        QD::SecretJsonBounds bounds;
        std::optional<Bound> refused;
    };
    const std::vector<Case> cases = {
        // A scalar alone is depth 0 and one value.
        {R"("pin")", {0, 1}, std::nullopt},
        {"1", {0, 0}, Bound::Values},
        {"[]", {0, 5}, Bound::Depth},
        {"[]", {1, 1}, std::nullopt},
        {"{}", {1, 1}, std::nullopt},
        // Depth counts arrays and objects, nested in each other.
        {R"({"a":[{"b":[]}]})", {4, 10}, std::nullopt},
        {R"({"a":[{"b":[]}]})", {3, 10}, Bound::Depth},
        {"[[],[],[]]", {2, 10}, std::nullopt},
        {"[[],[[]],[]]", {2, 10}, Bound::Depth},
        // Values count every value, containers and the whole text's too; keys are not values.
        {R"({"a":1,"b":"x","c":null})", {1, 4}, std::nullopt},
        {R"({"a":1,"b":"x","c":null})", {1, 3}, Bound::Values},
        {"[true,false,null,1,-1,1.5]", {1, 7}, std::nullopt},
        {"[true,false,null,1,-1,1.5]", {1, 6}, Bound::Values},
        // A repeated key counts every time it comes, although the message keeps one.
        {R"({"a":1,"a":2})", {1, 2}, Bound::Values},
        // The bound is met before the syntax error that follows.
        {"[[[[ oops", {2, 10}, Bound::Depth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const QD::SecretJson parsed = QD::parseSecretJson(c.text, c.bounds);
            EXPECT_FALSE(c.refused.has_value());
            EXPECT_EQ(json::parse(parsed.dump().c_str()), json::parse(c.text));
        } catch (const QD::SecretJsonBoundsError& e) {
            ASSERT_TRUE(c.refused.has_value()) << e.what();
            EXPECT_EQ(e.bound(), *c.refused);
            EXPECT_EQ(e.limit(), *c.refused == Bound::Depth ? c.bounds.depth : c.bounds.values);
        }
    }
}

TEST(SecretJson, ErrorsAreTheLibrarysAndQuoteNothingOfTheText) {
    const std::string secret = "Kq7vZt2wHx9uLm4pRb8sY";
    const std::vector<std::string> texts = {
        // Stopped inside the secret's string: the library's text quotes it.
        R"({"pin":")" + secret,
        R"({"pin":")" + secret + "\x01\"}",
        R"({"pin":")" + secret + R"(\q"})",
        R"({"pin":")" + secret + "\xff\"}",
        // Stopped at it, or after it.
        R"({"pin":)" + secret + "}",
        R"({"pin":"x"} )" + secret,
        R"({"pin":"x"} // )" + secret,
        // A number too big for a double.
        "[1" + std::string(400, '9') + "e999]",
    };
    const QD::SecretJsonBounds bounds{32, 100};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        int id = 0;
        std::size_t byte = 0;
        try {
            const json parsed = json::parse(text);
            ADD_FAILURE() << "the library parsed it into a " << parsed.type_name();
        } catch (const json::parse_error& e) {
            id = e.id;
            byte = e.byte;
        } catch (const json::exception& e) {
            id = e.id;
        }
        try {
            (void)QD::parseSecretJson(text, bounds);
            ADD_FAILURE() << "parsed";
        } catch (const json::exception& e) {
            // The same error at the same place...
            EXPECT_EQ(e.id, id);
            if (const auto* syntax = dynamic_cast<const json::parse_error*>(&e)) {
                EXPECT_EQ(syntax->byte, byte);
            }
            // ... without the text.
            const std::string what = e.what();
            EXPECT_EQ(what.find(secret.substr(0, 6)), std::string::npos) << what;
            EXPECT_EQ(what.find(secret.substr(15)), std::string::npos) << what;
            EXPECT_EQ(what.find("99999"), std::string::npos) << what;
        }
    }
}

}  // namespace
