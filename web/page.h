// The one HTML page of GET /: styles and script inline, nothing fetched from elsewhere,
// so it works with no network beyond the server. It shows the state it was rendered
// with at once (the documents are in the page) and then follows /events.
#pragma once

#include <string>
#include <vector>

#include "web/view.h"

// A fresh nonce for the page's script, from getrandom.
std::string page_nonce();
// The Content-Security-Policy that lets only the page's own script and styles run.
std::string page_policy(const std::string& nonce);
std::string page_html(const web_status& status, const std::vector<web_job>& jobs,
                      const std::vector<web_station>& stations, bool changes, const std::string& nonce);
