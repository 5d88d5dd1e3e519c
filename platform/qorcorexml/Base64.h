#pragma once
// Base64 of RFC 4648: the standard alphabet ("A-Z", "a-z", "0-9", "+", "/"), padded
// with "=", no line breaks. The pieces of an encoding joined in order, with nothing
// between them, are the one text that Base64Decode reads back.

#include "qorsys/TString.h"

#include <vector>

// Appends the encoding of `count` bytes at `data` to `pieces`: one piece when
// `singlePiece` is set, else pieces of at most 76 characters. No bytes give no text.
void Base64Encode(const unsigned char* data, unsigned int count, std::vector<TString>& pieces, bool singlePiece);

// Decodes `text` into `bytes` (replacing what they held). False, and `bytes` empty,
// when the text is no padded Base64 of the standard alphabet (white space included).
bool Base64Decode(const TString& text, std::vector<unsigned char>& bytes);
