#pragma once
// Someone else's file (named "victim", holding "precious") and links to it planted where the
// code under test is about to write or lock: whatever follows one of the links changes the
// victim.

#include "testsupport/TempDir.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace qortest {

class PlantedLinks {
public:
    explicit PlantedLinks(const std::filesystem::path& dir) : m_victim((dir / "victim").string())
    {
        WriteFile(m_victim, kPrecious);
    }

    // Plants a link to the victim at `at`; false when it cannot be made. Safe in a forked child.
    bool At(const std::string& at) const { return ::symlink(m_victim.c_str(), at.c_str()) == 0; }

    // Whether the victim still holds what it held: nothing was written through a link.
    bool VictimUntouched() const { return ReadFile(m_victim) == kPrecious; }

    const std::string& Victim() const { return m_victim; }

private:
    static constexpr const char* kPrecious = "precious";
    std::string m_victim;
};

} // namespace qortest
