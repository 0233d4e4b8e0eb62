// Page templates: mustache templates compiled into the program, rendered on
// the server with the console's HTML escape, and wrapped in the page frame
// (head, header with navigation, footer, delete dialog, scripts).
//
//     #include "embedded/web_admin_templates_dashboard_html.hpp"
//     web::Data data;
//     data.set("total", web::num(total));
//     co_return web::render_page(req.app(), {.title = "Corvane Dashboard"},
//                                embedded::web_admin_templates_dashboard_html, data);
//
// {{name}} inserts an escaped value (also inside attributes and scripts);
// sections {{#rows}}...{{/rows}} walk lists; numbers are passed as decimal
// text (num). Only the frame itself uses {{{...}}}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "web_admin/http.hpp"

namespace corvane::web {

using Data = kainjow::mustache::data;
using List = kainjow::mustache::list;

// The console's escape: & < > " ' become &amp; &lt; &gt; &quot; &#x27;.
std::string html_escape(std::string_view text);

// A number in decimal, as templates show it.
std::string num(std::int64_t v);

// Renders a template with the console's escape; nullopt when the template
// does not parse or cannot be rendered.
std::optional<std::string> render_template(std::string_view tmpl, const Data& data);

struct PageFrame {
    std::string title{};
    bool show_nav = true;
    // Frame values other than the start-up copy's (the settings page shows the file's).
    std::optional<std::string> version{};
    std::optional<std::string> timezone{};
    std::optional<std::string> date_format{};
};

// The page as a whole document, or nullopt when it cannot be rendered.
std::optional<std::string> render_document(const AppState& state, const PageFrame& frame,
                                           std::string_view body_template, const Data& data);

// 200 with the page ("text/html; charset=utf-8"), or 500 with an empty body
// when it cannot be rendered.
Response render_page(const AppState& state, const PageFrame& frame, std::string_view body_template,
                     const Data& data);

}  // namespace corvane::web
