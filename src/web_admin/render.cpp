/*
 * Renders mustache templates with html_escape in place of the library's own escape, then wraps a
 * rendered body in the embedded frame template. The body is rendered first. Its text becomes the
 * frame's "content", next to frame values that fall back to the loaded configuration. Each stage
 * returns nullopt on a parse error, a render error or a thrown exception, so a failure anywhere
 * reaches render_page, which answers with an empty 500.
 */
#include "web_admin/render.hpp"

#include "embedded/web_admin_templates_frame_html.hpp"

namespace corvane::web {

std::string html_escape(std::string_view text) {
    std::string out;
    // Reserves an eighth extra for entity growth: 80 characters reserve 90. Longer output simply
    // grows the string.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string num(std::int64_t v) { return std::to_string(v); }

std::optional<std::string> render_template(std::string_view tmpl, const Data& data) {
    try {
        kainjow::mustache::mustache m{std::string(tmpl)};
        if (!m.is_valid()) return std::nullopt;
        m.set_custom_escape([](const std::string& s) { return html_escape(s); });
        std::string out;
        out.reserve(tmpl.size() * 2);
        m.render(data, [&out](const std::string& piece) { out += piece; });
        // Validity is checked again after rendering, so an error found while rendering gives
        // nullopt rather than partial output.
        if (!m.is_valid()) return std::nullopt;
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> render_document(const AppState& state, const PageFrame& frame,
                                           std::string_view body_template, const Data& data) {
    auto content = render_template(body_template, data);
    if (!content) return std::nullopt;
    Data outer;
    outer.set("title", frame.title);
    // value_or falls back to state.config whenever the frame leaves the value unset.
    outer.set("version", frame.version.value_or(state.config.app.version));
    outer.set("show_nav", Data(frame.show_nav));
    outer.set("timezone", frame.timezone.value_or(state.config.system.timezone));
    outer.set("date_format", frame.date_format.value_or(state.config.system.date_format));
    // The body is already escaped HTML, so the frame must insert it with triple braces or it would
    // be escaped twice.
    outer.set("content", std::move(*content));
    return render_template(embedded::web_admin_templates_frame_html, outer);
}

Response render_page(const AppState& state, const PageFrame& frame, std::string_view body_template,
                     const Data& data) {
    auto page = render_document(state, frame, body_template, data);
    if (!page) return empty(500);
    return html(std::move(*page));
}

}  // namespace corvane::web
