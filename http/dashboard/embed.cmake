# Writes OUT, a C++ file holding the dashboard page (index.html with the
# style sheet, Chart.js and the page's script put inline) and the page's
# Content-Security-Policy, whose hashes name exactly those inline blocks:
#   cmake -DSRC=<http/dashboard> -DCHARTJS=<chart.min.js> -DOUT=<file.cc> -P embed.cmake
cmake_minimum_required(VERSION 3.25)


# Base64 of the bytes a hexadecimal string spells.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER_EQUAL 6)
      string(SUBSTRING "${hex}" ${i} 6 group)
      set(bytes 3)
    else()
      string(SUBSTRING "${hex}" ${i} ${left} group)
      math(EXPR bytes "${left} / 2")
      # Pad the group to three bytes with zeros.
      string(APPEND group "0000")
      string(SUBSTRING "${group}" 0 6 group)
    endif()
    math(EXPR v "0x${group}")
    math(EXPR c0 "(${v} >> 18) & 63")
    math(EXPR c1 "(${v} >> 12) & 63")
    math(EXPR c2 "(${v} >> 6) & 63")
    math(EXPR c3 "${v} & 63")
    string(SUBSTRING "${alphabet}" ${c0} 1 a)
    string(SUBSTRING "${alphabet}" ${c1} 1 b)
    string(SUBSTRING "${alphabet}" ${c2} 1 c)
    string(SUBSTRING "${alphabet}" ${c3} 1 d)
    if(bytes EQUAL 3)
      string(APPEND result "${a}${b}${c}${d}")
    elseif(bytes EQUAL 2)
      string(APPEND result "${a}${b}${c}=")
    else()
      string(APPEND result "${a}${b}==")
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(csp_hash text out)
  string(SHA256 hex "${text}")
  hex_to_base64("${hex}" b64)
  set(${out} "'sha256-${b64}'" PARENT_SCOPE)
endfunction()

file(READ ${SRC}/index.html page)
file(READ ${SRC}/style.css style)
file(READ ${SRC}/app.js app)
file(READ ${CHARTJS} chartjs)
string(REPLACE "@STYLE@" "${style}" page "${page}")
string(REPLACE "@CHARTJS@" "${chartjs}" page "${page}")
string(REPLACE "@APP@" "${app}" page "${page}")
csp_hash("${style}" style_hash)
csp_hash("${chartjs}" chart_hash)
csp_hash("${app}" app_hash)
set(csp "default-src 'none'; script-src ${chart_hash} ${app_hash}; style-src ${style_hash}; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

set(delim "VANTOR_DASHBOARD")
string(FIND "${page}" ")${delim}" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the dashboard's text holds the raw-string delimiter )${delim}")
endif()
string(LENGTH "${page}" page_bytes)
file(WRITE ${OUT}.tmp "// Made by http/dashboard/embed.cmake from http/dashboard/ and Chart.js; do not edit.
#include \"http/dashboard.h\"

namespace vantor::http {

namespace {
constexpr char kPage[] = R\"${delim}(${page})${delim}\";
constexpr char kPolicy[] = \"${csp}\";
}  // namespace

std::string_view DashboardPage() { return {kPage, sizeof kPage - 1}; }
std::string_view DashboardPolicy() { return kPolicy; }

}  // namespace vantor::http
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
