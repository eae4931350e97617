// Conversions between the runtime's 16-bit strings and UTF-8 text, for messages,
// paths and printed registry trees.
#pragma once

#include <string>
#include <string_view>

#include "host/api.h"
#include "tarn/oustring.h"

namespace host {

// UTF-8 form of `s`; an unpaired surrogate becomes U+FFFD.
HOST_API std::string toUtf8(const tarn::OUString& s);
// The string of UTF-8 `text`; each malformed byte becomes U+FFFD.
HOST_API tarn::OUString fromUtf8(std::string_view text);

}  // namespace host
