#include "TChunkFile.h"

#include <algorithm>

namespace QorErrorReporting {

TChunkFile::TChunkFile(const TPath& path, QFlags<TIO::OpenModeFlag> mode, long long offset, long long length)
    : TFile(path, mode), m_offset(offset), m_length(length)
{
    Seek(offset);
    const long long fileSize = TFile::Size();
    // A window past the end of the file is empty rather than negative.
    m_size = offset + length <= fileSize ? length : std::max<long long>(0, fileSize - offset);
}

} // namespace QorErrorReporting
