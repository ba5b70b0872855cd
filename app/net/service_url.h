// The base addresses of the outside services (each can be pointed elsewhere, as tests point
// them at fakes) and URLs made fit for messages and logs. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavrin {

// One outside service whose base address can be pointed elsewhere (tests point them at fakes).
struct ServiceBase {
  std::string_view service;      // "GITHUB_API"
  std::string_view envVar;       // "TAVRIN_GITHUB_API_BASE"
  std::string_view defaultBase;  // the real address; empty when it depends on the account
};

// Every service in the table.
std::span<const ServiceBase> serviceBases();

// The base address of `service`: the value of its TAVRIN_<SERVICE>_BASE variable when set and not
// blank (trailing slashes removed), else `fallback`, else the table's default. An unknown service
// name reads TAVRIN_<service>_BASE all the same.
std::string serviceBase(std::string_view service, std::string_view fallback = {});

// Whether the service's TAVRIN_<SERVICE>_BASE variable is set and not blank (a base given from
// outside, as tests give a fake's address).
bool serviceBaseGiven(std::string_view service);

// The URL without its query, fragment and user:password, for messages and logs (signed links
// carry their secret in the query), and with the secret some services keep in the path replaced
// by "[redacted]" when the URL lies under that service's base: the Telegram bot token
// ("/bot<token>/", "/file/bot<token>/") and Discord webhook and interaction tokens
// ("/webhooks/<id>/<token>").
std::string redactURL(std::string_view url);

}  // namespace tavrin
