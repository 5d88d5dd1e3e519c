#pragma once
// Captures what is written to std::clog (standard error's logging stream) while it lives.

#include <iostream>
#include <sstream>
#include <string>

class ClogCapture {
public:
    ClogCapture() : m_previous(std::clog.rdbuf(m_buffer.rdbuf())) {}
    ~ClogCapture() { std::clog.rdbuf(m_previous); }
    ClogCapture(const ClogCapture&) = delete;
    ClogCapture& operator=(const ClogCapture&) = delete;

    std::string Text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf* m_previous;
};
