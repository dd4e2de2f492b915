// Where the update server is: the last "url=" line of launcher.cfg in the install folder, else
// the built-in default. Read afresh at the start of every run.
#pragma once

#include <string>

// The build's HTTPS base URL, ending in "/". A plain array: nothing to destroy at exit while a
// detached worker may still run.
extern const char defaultBaseUrl[];

// The base URL that the text of a launcher.cfg gives: the value of its last line that starts
// with "url=" (one CR before each LF dropped), else `fallback`; always ending in "/".
std::string baseUrlFromConfig(const std::string& text, const std::string& fallback);

// The base URL for a run: launcher.cfg in `folder`, else `defaultBaseUrl`.
std::string readBaseUrl();
