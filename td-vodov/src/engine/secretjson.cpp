#include "tindrel/engine/secretjson.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <ios>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "qd/octetarray.h"

// The JSON library's lexer keeps two copies of what it reads: the decoded text of the current
// token, in the JSON type's own string type (SecretString here), and the raw bytes of the token
// for its error messages, in a std::vector of the input's character type with the standard
// allocator. Reading the text through a character type of our own makes that vector's allocator
// one that can be told to overwrite its blocks.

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

}  // namespace

SecretJson parseSecretJson(std::string_view text) {
    return SecretJson::parse(SecretByteIterator(text.data()), SecretByteIterator(text.data() + text.size()),
                             nullptr, true, false);
}

}  // namespace QD
