#pragma once
// The user's repository: the folder in the user's Documents where the product keeps
// the user's own files.

#include "qorsys/TString.h"

class QorvaneRepository {
public:
    // The repository folder's name for directory kind `kind` (0: the user's repository).
    // This platform has one name for every kind and language.
    static TString GetDirectoryName(int kind, const TString& language);
};
