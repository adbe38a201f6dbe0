#pragma once
// libsodium must be set up once before its random source is used; every caller goes through here.
namespace signing::detail {

void EnsureSodium();

} // namespace signing::detail
