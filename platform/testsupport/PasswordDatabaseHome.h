#pragma once
// The home directory that the password database names for the account, as a test sets it,
// for as long as one of these lives: a test of what follows from the database then does not
// depend on the account that runs it.

#include "qorcoreplatform/TSystem.h"

#include <string>

namespace qortest {

class PasswordDatabaseHome {
public:
    explicit PasswordDatabaseHome(const std::string& home) { Set(home); }
    ~PasswordDatabaseHome() { SetPasswordDatabaseHomeForTests({}); }
    PasswordDatabaseHome(const PasswordDatabaseHome&) = delete;
    PasswordDatabaseHome& operator=(const PasswordDatabaseHome&) = delete;

    // "" for an account the database does not know.
    void Set(const std::string& home)
    {
        SetPasswordDatabaseHomeForTests([home] { return home; });
    }
};

} // namespace qortest
