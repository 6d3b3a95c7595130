/*
 * Builds the agent's local settings page and parses the kind of numbers its form holds. The page
 * is one constant text in which render_page fills three input values; the other figures arrive
 * later, when the script in the browser fetches /api/overview and writes them into the elements by
 * id. The form posts capacity, seat limit and price back to "/". Prices are integers in fen inside
 * the program and yuan with two decimals in the form, so render_page and parse_price_yuan are the
 * two ends of one conversion.
 */
#include "agent/ui.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "agent/env.h"

namespace talvik::agent {
namespace {

// The whole page: style and script inline, no outside resources, so it works offline and
// under any network policy. The script writes every value from the platform with
// textContent, never as markup.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Talvik 节点管理</title>
<style>
*{box-sizing:border-box}
body{margin:0;background:#f2f4f7;color:#1f2937;font:15px/1.5 -apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif}
.wrap{max-width:880px;margin:0 auto;padding:0 16px}
header{background:#10233f;color:#fff;padding:22px 0 18px}
header h1{margin:0;font-size:22px;font-weight:600}
header .sub{margin-top:6px;font-size:14px;color:#c9d6ea}
main{padding:18px 0 32px}
.stats{display:grid;grid-template-columns:repeat(4,1fr);gap:12px;margin-bottom:16px}
@media (max-width:799px){.stats{grid-template-columns:1fr}}
.card{background:#fff;border-radius:10px;padding:16px 18px;box-shadow:0 1px 3px rgba(16,35,63,.08)}
.stat .label{font-size:13px;color:#6b7280}
.stat .value{margin-top:4px;font-size:24px;font-weight:600;color:#10233f}
section.card{margin-bottom:16px}
h2{margin:0 0 12px;font-size:16px}
.row{display:flex;gap:12px;align-items:flex-end;flex-wrap:wrap}
label{flex:1;min-width:140px;display:flex;flex-direction:column;gap:4px;font-size:13px;color:#374151}
input{padding:8px 10px;border:1px solid #d1d5db;border-radius:6px;font-size:15px}
button{background:#2563eb;color:#fff;border:0;border-radius:6px;padding:9px 22px;font-size:15px;cursor:pointer}
button:hover{background:#1d4ed8}
.muted{color:#6b7280;font-size:13px}
.note{margin:10px 0 0}
table{width:100%;border-collapse:collapse;font-size:14px}
th,td{text-align:left;padding:8px 6px;border-bottom:1px solid #eef0f3;word-break:break-all}
th{color:#6b7280;font-weight:500}
</style>
</head>
<body>
<header><div class="wrap"><h1 id="name">节点管理</h1><div class="sub" id="sub">正在连接 Talvik…</div></div></header>
<main class="wrap">
<div class="stats">
<div class="card stat"><div class="label">在用席位</div><div class="value" id="seats">-</div></div>
<div class="card stat"><div class="label">每日价格</div><div class="value" id="price">-</div></div>
<div class="card stat"><div class="label">待结算</div><div class="value" id="pending">-</div></div>
<div class="card stat"><div class="label">已结算</div><div class="value" id="paid">-</div></div>
</div>
<section class="card">
<h2>席位与价格</h2>
<form method="post" action="/">
<div class="row">
<label>机器可承载<input type="text" name="capacity" value="__CAP__" inputmode="numeric"></label>
<label>开放席位<input type="text" name="seat_limit" value="__SEAT__" inputmode="numeric"></label>
<label>每席每日（元）<input type="text" name="price_yuan" value="__PRICE__" inputmode="decimal"></label>
<button type="submit">保存</button>
</div>
</form>
<p class="muted note">保存后同步到 Talvik。审核通过前，用户中心不会出现这个节点。</p>
</section>
<section class="card">
<h2>近期托管</h2>
<table>
<thead><tr><th>机器人</th><th>状态</th><th>说明</th></tr></thead>
<tbody id="jobs"></tbody>
</table>
</section>
</main>
<script>
(function () {
  function $(id) { return document.getElementById(id); }
  function num(v) { return typeof v === "number" && isFinite(v) ? v : 0; }
  function money(v) { return "\u00a5" + (num(v) / 100).toFixed(2); }
  function text(v) { return v === undefined || v === null ? "" : String(v); }
  function cell(row, value) {
    var td = document.createElement("td");
    td.textContent = value;
    row.appendChild(td);
    return td;
  }
  function render(o) {
    if (!o || typeof o !== "object" || Array.isArray(o)) throw new Error("overview");
    $("name").textContent = o.name ? String(o.name) : "节点";
    var state = "等待平台审核";
    if (o.status === "active") state = o.online === true ? "运行中" : "已授权，等待心跳";
    $("sub").textContent = state + " · 分成 " + num(o.share_percent) + "%";
    var limit = num(o.seat_limit), cap = num(o.capacity);
    var seats = limit > 0 ? Math.min(limit, cap) : cap;
    $("seats").textContent = num(o.used) + " / " + seats;
    $("price").textContent = num(o.price_fen) === 0 ? "未设置" : money(o.price_fen);
    $("pending").textContent = money(o.pending_fen);
    $("paid").textContent = money(o.paid_fen);
    var body = $("jobs");
    body.textContent = "";
    var jobs = Array.isArray(o.jobs) ? o.jobs : [];
    if (jobs.length === 0) {
      var empty = document.createElement("tr");
      var td = cell(empty, "还没有托管任务");
      td.colSpan = 3;
      td.className = "muted";
      body.appendChild(empty);
      return;
    }
    jobs.forEach(function (j) {
      j = j && typeof j === "object" ? j : {};
      var tr = document.createElement("tr");
      cell(tr, text(j.appid));
      cell(tr, text(j.status));
      cell(tr, text(j.detail));
      body.appendChild(tr);
    });
  }
  fetch("/api/overview", { cache: "no-store" })
    .then(function (r) { return r.json(); })
    .then(render)
    .catch(function () { $("sub").textContent = "暂时连不上 Talvik，请检查令牌和网络"; });
})();
</script>
</body>
</html>
)html";

// Replaces each occurrence in place. The search resumes behind the inserted text, so a replacement
// that contains the pattern is not expanded again. The pattern must not be empty, because an empty
// one matches at every position and the loop would not end. Neither view may point into s, whose
// storage can move during a replace.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

// The three values are formatted from integers, so nothing in them needs HTML escaping; a text
// value placed in these attributes would. The marker names must match those in kPage exactly,
// since a marker that is not found is skipped without an error.
std::string render_page(std::int64_t capacity, std::int64_t seat_limit, std::int64_t price_fen) {
  // Works on a copy, so kPage keeps its markers for the next call.
  std::string page(kPage);
  replace_all(page, "__CAP__", std::to_string(capacity));
  replace_all(page, "__SEAT__", std::to_string(seat_limit));
  // Dividing by 100.0 keeps the fraction: 150 fen gives "1.50", where integer division would give
  // 1. The format ignores the locale, so the decimal sign is a point.
  replace_all(page, "__PRICE__", fmt::format("{:.2f}", static_cast<double>(price_fen) / 100.0));
  return page;
}

// Accepts 0 to kMaxCount, both ends included. The text is handed on untrimmed, unlike the price
// below, so parse_int alone decides about surrounding blanks.
std::optional<std::int64_t> parse_count(std::string_view text) {
  auto v = parse_int(text);
  if (!v || *v < 0 || *v > kMaxCount) return std::nullopt;
  return v;
}

// Turns yuan into whole fen, rounding to the nearest: "1.5" becomes 150.5 after the added half and
// is cut to 150, while "1.999" becomes about 200.4 and is cut to 200. Text that is no number, a
// negative amount and one too large for the result all give nullopt.
std::optional<std::int64_t> parse_price_yuan(std::string_view text) {
  auto yuan = parse_float(trim_space(text));
  // Written as a negated >= so that NaN is refused too: each ordered comparison with NaN is false,
  // and a plain "< 0" test would let it through.
  if (!yuan || !(*yuan >= 0)) return std::nullopt;
  // Done in double precision on purpose: 1.005 yuan is 100.49999... fen and becomes 100.
  double fen = *yuan * 100 + 0.5;
  // Must come before the cast, because converting an out-of-range double to an integer is
  // undefined. Infinity is stopped here as well. The bound is a power of two, so a double holds it
  // exactly, which is not true of the largest 64-bit integer.
  if (!(fen < 9223372036854775808.0)) return std::nullopt;  // 2^63: past the 64-bit range
  // The cast drops the fraction; together with the half added above this rounds, and it works only
  // because negative amounts are already gone.
  return static_cast<std::int64_t>(fen);
}

}  // namespace talvik::agent
