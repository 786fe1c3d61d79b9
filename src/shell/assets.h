// The page asset table: the built pages compiled into the program, looked up by the path of
// an app://localhost/ request, with the exact MIME type and the headers every answer carries.
// The table itself is generated at build time from the Vite output (page_assets()).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hk {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::span<const unsigned char> bytes;
};

// The generated table, sorted by path. Defined only in the desktop program.
std::span<const Asset> page_assets();

// The entry answering `request_path` (the path part of the address, without query): "/" and
// "" mean "/index.html". Nothing for unknown paths and for paths with "." or ".." segments,
// empty segments or a backslash, so that an address can never name anything but an entry.
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path);

// The Content-Type of a file by its extension, with "; charset=utf-8" for text. JavaScript is
// "text/javascript": web views refuse module scripts of any other type.
std::string_view mime_type_for(std::string_view path);

// The policy sent with every document: scripts, styles, fonts and images only from the asset
// table; connections to the table and to `connect_origins` ("https://host[:port]", the
// configured online services) and nowhere else; no plugins, frames or foreign bases.
std::string content_security_policy(const std::vector<std::string>& connect_origins);

}  // namespace hk
