#pragma once

// The kinds of I/O failure the download tells apart: a stream that ended early (which turns
// into a truncation once chunk bytes were written), a write the stream took with zero bytes,
// an invalid input (an address list that resolved to nothing), a wait that timed out, a TLS
// handshake refused for good (the server's key, certificate or TLS version), and everything
// else.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "error/error.h"

namespace quotarch::flatfiles {

enum class IoKind : unsigned char {
  UnexpectedEof,
  WriteZero,
  InvalidInput,
  TimedOut,
  HandshakeRefused,
  Other
};

// The code that stands for `kind`. UnexpectedEof is the process's one end-of-stream code (the
// one the streaming readers use too); WriteZero and HandshakeRefused are codes of this module;
// the others are system codes.
std::error_code io_code(IoKind kind) noexcept;
// The kind of a code: the codes above, ETIMEDOUT, EINVAL, and Other for the rest.
IoKind io_kind(const std::error_code& code) noexcept;
// The kind of an Error::Io; Other for any other error.
IoKind io_kind(const Error& e) noexcept;

// Error::Io of this kind with its own text.
Error io_error(IoKind kind, error::Message detail);
// A blocking-pool task of ours that could not be run or joined.
Error background_failed();
// An operating-system error about one of our files, naming it: "flatfiles: {what} "{path}":
// {the system's text}".
Error file_error(std::error_code code, std::string_view what, const std::filesystem::path& path);

}  // namespace quotarch::flatfiles
