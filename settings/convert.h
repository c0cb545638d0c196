#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// A text that does not hold the number it should. The text of the error
// names the offending value.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text without the blanks (spaces, tabs) at either end; empty when it is
// all blanks. Hand-edited settings files easily gain them.
std::string_view TrimBlanks(std::string_view Text);

// The value of a decimal integer in the range of int: an optional "+" or
// "-" and at least one digit. Blanks (spaces, tabs) around it are allowed,
// since a hand-edited settings file easily gains them. Anything else (an
// empty text, a word, hexadecimal, a fraction, a value out of range) throws
// EConvertError, e.g. "'abc' is not a valid integer value".
int StrToInt(const std::string& Text);
