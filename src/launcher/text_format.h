// Texts of string.xml that are used as formats with one integer ("%d%%").
#pragma once

#include <string>

// Expands `format` with `number`: every integer conversion (%d, %i, %u, with
// flags, width and precision) becomes the number, "%%" a percent sign. Any
// other conversion is kept as it stands, so a text can never make the
// formatter read an argument that is not there. At most `max_length` characters.
std::wstring FormatWithNumber(const std::wstring& format, int number, size_t max_length);
// As FormatWithNumber with `count` numbers (at least one): the n-th integer
// conversion takes the n-th number, and every one after the last the last.
std::wstring FormatWithNumbers(const std::wstring& format, const int* numbers, size_t count, size_t max_length);
