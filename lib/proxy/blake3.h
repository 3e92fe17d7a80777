// BLAKE3 (hash and key derivation), written from the BLAKE3 paper: the
// 32-byte output only, for Shadowsocks 2022's keys and identity headers.
// Portable and one-shot: its inputs here are a few dozen bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace proxy::blake3 {

std::array<uint8_t, 32> Hash(std::span<const uint8_t> input);
// derive_key(context, key material).
std::array<uint8_t, 32> DeriveKey(std::string_view context, std::span<const uint8_t> material);

}  // namespace proxy::blake3
