// The two pages the home door draws itself, both from one template: the
// home page (the routes of home.json a visitor may see) and the listing of
// a folder route whose folder has no page of its own (its sub-folders that
// have one). Every text from the configuration, the file system or the
// request is HTML-escaped on its way in.
//
// Pure functions apart from draw_list's reads of the folder; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "home/config.h"

namespace qiv_home::page {

// & < > and the double quote as entities; the single quote stays.
std::string text(std::string_view raw);

// The template with the heading escaped; lead, rows and foot are HTML.
std::string fill(std::string_view heading, std::string_view lead, std::string_view rows,
                 std::string_view foot);

// `host` is the request's host value with its port (links to routes of
// another host keep that port).
std::string draw(const config::Config& config, std::string_view heading, std::string_view address,
                 std::string_view host, config::Reach standing);

std::string draw_list(std::string_view heading, const std::filesystem::path& folder);

}  // namespace qiv_home::page
