#pragma once
// One part of an upload file as a request body: a window of the file, fixed at
// construction by its offset and length. Size() is the window's size and Pos() the
// position inside the window; every other operation, Read and Seek included, is the
// file's own and works on whole-file positions (the network layer measures the shift
// between the two when it rewinds). Nothing is buffered: the bytes are read from the
// file as the request sends them.

#include "qorcoreplatform/TFile.h"
#include "qorcoreplatform/TPath.h"

#include <QFlags>

namespace QorErrorReporting {

class TChunkFile : public TFile {
public:
    // Opens the file with `mode` and seeks to `offset`. The window is `length` bytes,
    // or what the file holds from `offset` on when that is less (never below 0).
    TChunkFile(const TPath& path, QFlags<TIO::OpenModeFlag> mode, long long offset, long long length);

    long long Size() const override { return m_size; }
    long long Pos() const override { return TFile::Pos() - m_offset; }

private:
    long long m_offset;
    [[maybe_unused]] long long m_length; // the length asked for; m_size is what the file holds of it
    long long m_size;
};

} // namespace QorErrorReporting
