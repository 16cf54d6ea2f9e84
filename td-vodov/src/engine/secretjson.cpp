#include "tindrel/engine/secretjson.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <ios>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "qd/octetarray.h"

// The JSON library's lexer keeps two copies of what it reads: the decoded text of the current
// token, in the JSON type's own string type (SecretString here), and the raw bytes of the token
// for its error messages, in a std::vector of the input's character type with the standard
// allocator. Reading the text through a character type of our own makes that vector's allocator
// one that can be told to overwrite its blocks. The decoded text of a short token stays inside
// the string object itself, which is a member of the lexer: the parser is therefore built in
// storage of ours, which is overwritten when it is gone.

namespace QD {
namespace {

// One byte of text being parsed.
enum class SecretByte : unsigned char {};

}  // namespace
}  // namespace QD

template <>
struct std::char_traits<QD::SecretByte> {
    using char_type = QD::SecretByte;
    using int_type = int;
    using off_type = std::streamoff;
    using pos_type = std::streampos;
    using state_type = std::mbstate_t;

    static constexpr void assign(char_type& to, const char_type& from) noexcept { to = from; }
    static constexpr bool eq(char_type a, char_type b) noexcept { return a == b; }
    static constexpr bool lt(char_type a, char_type b) noexcept { return a < b; }
    static constexpr int compare(const char_type* a, const char_type* b, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) {
                return a[i] < b[i] ? -1 : 1;
            }
        }
        return 0;
    }
    static constexpr std::size_t length(const char_type* text) noexcept {
        std::size_t n = 0;
        while (text[n] != char_type{}) {
            ++n;
        }
        return n;
    }
    static constexpr const char_type* find(const char_type* text, std::size_t n, const char_type& c) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            if (text[i] == c) {
                return text + i;
            }
        }
        return nullptr;
    }
    static char_type* move(char_type* to, const char_type* from, std::size_t n) noexcept {
        return n == 0 ? to : static_cast<char_type*>(std::memmove(to, from, n));
    }
    static char_type* copy(char_type* to, const char_type* from, std::size_t n) noexcept {
        return n == 0 ? to : static_cast<char_type*>(std::memcpy(to, from, n));
    }
    static char_type* assign(char_type* to, std::size_t n, char_type c) noexcept {
        return n == 0 ? to : static_cast<char_type*>(std::memset(to, static_cast<unsigned char>(c), n));
    }
    static constexpr char_type to_char_type(int_type c) noexcept { return static_cast<char_type>(c); }
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type eof() noexcept { return -1; }
    static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
};

template <>
class std::allocator<QD::SecretByte> {
public:
    using value_type = QD::SecretByte;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    constexpr allocator() noexcept = default;
    constexpr allocator(const allocator&) noexcept = default;
    template <typename U>
    constexpr allocator(const allocator<U>&) noexcept {}

    [[nodiscard]] value_type* allocate(std::size_t n) { return static_cast<value_type*>(::operator new(n)); }
    void deallocate(value_type* p, std::size_t n) noexcept {
        QD::detail::secureZero(p, n);
        ::operator delete(p);
    }

    constexpr bool operator==(const allocator&) const noexcept { return true; }
};

namespace QD {
namespace {

// The bytes of a std::string_view as SecretBytes, for the JSON library's iterator input.
class SecretByteIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SecretByte;
    using difference_type = std::ptrdiff_t;
    using pointer = const SecretByte*;
    using reference = SecretByte;

    explicit SecretByteIterator(const char* at) noexcept : at_(at) {}
    SecretByte operator*() const noexcept { return static_cast<SecretByte>(static_cast<unsigned char>(*at_)); }
    SecretByteIterator& operator++() noexcept {
        ++at_;
        return *this;
    }
    SecretByteIterator operator++(int) noexcept {
        SecretByteIterator before = *this;
        ++at_;
        return before;
    }
    bool operator==(const SecretByteIterator&) const noexcept = default;

private:
    const char* at_;
};

using InputAdapter = decltype(nlohmann::detail::input_adapter(std::declval<SecretByteIterator>(),
                                                             std::declval<SecretByteIterator>()));

}  // namespace
}  // namespace QD

// The lexer's text of the last token read, which the parser's error texts quote: nothing, since
// the token may be part of a PIN or a password, and those texts are built and freed in memory
// that nobody overwrites. The position of the error stays in them.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <>
std::string lexer<QD::SecretJson, QD::InputAdapter>::get_token_string() const {
    return {};
}
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace QD {
namespace {

using Parser = nlohmann::detail::parser<SecretJson, InputAdapter>;

// Builds the value as the library's own parser does, and refuses the text once it goes past its
// bounds, before the rest of it is read.
class BoundedBuilder {
public:
    using number_integer_t = SecretJson::number_integer_t;
    using number_unsigned_t = SecretJson::number_unsigned_t;
    using number_float_t = SecretJson::number_float_t;
    using string_t = SecretJson::string_t;
    using binary_t = SecretJson::binary_t;

    BoundedBuilder(SecretJson& root, const SecretJsonBounds& bounds) : dom_(root, true), bounds_(bounds) {}

    bool null() { return count() && dom_.null(); }
    bool boolean(bool value) { return count() && dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return count() && dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return count() && dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return count() && dom_.number_float(value, text); }
    bool string(string_t& value) { return count() && dom_.string(value); }
    bool binary(binary_t& value) { return count() && dom_.binary(value); }
    bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
    bool key(string_t& key) { return dom_.key(key); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // Throws `error` as it is: its type tells a syntax error from a number too big.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error) {
        return dom_.parse_error(position, lastToken, error);
    }

    // The bound that the text went past.
    std::optional<SecretJsonBoundsError::Bound> refused() const noexcept { return refused_; }

private:
    bool count() {
        if (++values_ > bounds_.values) {
            refused_ = SecretJsonBoundsError::Bound::Values;
            return false;
        }
        return true;
    }
    bool enter() {
        if (!count()) {
            return false;
        }
        if (++depth_ > bounds_.depth) {
            refused_ = SecretJsonBoundsError::Bound::Depth;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<SecretJson> dom_;
    SecretJsonBounds bounds_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    std::optional<SecretJsonBoundsError::Bound> refused_;
};

// A parser in storage that is overwritten once the parser is gone, however the parse ends.
class WipedParser {
public:
    // The parser reads its first token as it is built.
    explicit WipedParser(std::string_view text) {
        try {
            parser_ = new (storage_) Parser(
                nlohmann::detail::input_adapter(SecretByteIterator(text.data()),
                                                SecretByteIterator(text.data() + text.size())),
                nullptr, true, false);
        } catch (...) {
            detail::secureZero(storage_, sizeof(storage_));
            throw;
        }
    }
    ~WipedParser() {
        if (parser_ != nullptr) {
            parser_->~Parser();
        }
        detail::secureZero(storage_, sizeof(storage_));
    }
    WipedParser(const WipedParser&) = delete;
    WipedParser& operator=(const WipedParser&) = delete;

    Parser& operator*() noexcept { return *parser_; }

private:
    alignas(Parser) unsigned char storage_[sizeof(Parser)];
    Parser* parser_ = nullptr;
};

}  // namespace

SecretJsonBoundsError::SecretJsonBoundsError(Bound bound, std::size_t limit)
    : std::runtime_error(bound == Bound::Depth ? "JSON nested too deep" : "JSON with too many values"),
      bound_(bound),
      limit_(limit) {}

SecretJson parseSecretJson(std::string_view text, const SecretJsonBounds& bounds) {
    SecretJson result;
    BoundedBuilder builder(result, bounds);
    WipedParser parser(text);
    // Errors of the text throw; only a refusal stops the parse without one.
    if (!(*parser).sax_parse(&builder, true)) {
        const SecretJsonBoundsError::Bound bound = builder.refused().value();
        throw SecretJsonBoundsError(bound, bound == SecretJsonBoundsError::Bound::Depth ? bounds.depth : bounds.values);
    }
    return result;
}

}  // namespace QD
