// Key material of the security profile page: how long an algorithm's key is,
// as the algorithm library reports it, and where random key bytes come from.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

namespace corvan::policy_editor {

// A source of random key bytes. draw() fills the whole buffer and returns
// true, or returns false when it cannot deliver (the buffer is then not used).
class KeyRandomSource {
public:
    virtual ~KeyRandomSource() = default;
    virtual bool draw(std::uint8_t* buffer, std::size_t length) = 0;
};

// The process's generator (GRandomGenerator::tryGenerate), started on first
// use.
KeyRandomSource& processKeyRandomSource();

// The key length in bytes of the registered algorithm with exactly this name
// (the library's names are lower-case): a handle is created, asked for its
// key length and released. 0 when the library does not know the name or is
// not initialised.
int algorithmKeySize(const QString& name);

// Each byte as two lower-case hexadecimal digits.
QString hexKeyText(const std::uint8_t* bytes, std::size_t length);

}  // namespace corvan::policy_editor
