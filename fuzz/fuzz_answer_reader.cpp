// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The answer readers, fed a body whole and in pieces.
//
// Input: one byte choosing the byte cap (below 0x80 the default one, else
// a small one), one byte giving how many piece lengths follow (0 to 7),
// those lengths (each byte modulo 64; 0 feeds an empty piece), then the
// body. The lengths are used in turn until the body is used up.
//
// Properties, for AnswerReader and ErrorBodyReader alike:
// - whole and in pieces, the outcome (record or failure text) is the same;
// - once feed() has refused input it keeps refusing it;
// - with a cap no smaller than the body, the outcome is the default cap's;
// - the texts kept are no longer than the bytes taken, and the heap the
//   reader holds at its peak stays within a bound linear in the cap.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/answer_reader.h"

// Counts the heap in use by this thread, so that a reader's peak can be
// measured. Sizes come from the allocator itself, so any form of delete
// balances its new. Every unaligned form is replaced, as a sanitizer's own
// would otherwise pair with these.
namespace {
thread_local long long heapInUse = 0;
thread_local long long heapPeak = 0;

void* allocate(std::size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        heapInUse += static_cast<long long>(malloc_usable_size(block));
        heapPeak = std::max(heapPeak, heapInUse);
    }
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        heapInUse -= static_cast<long long>(malloc_usable_size(block));
        std::free(block);
    }
}

void* allocateOrThrow(std::size_t size) {
    void* block = allocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using fuzzing::outcome;
using registration::AnswerReader;
using registration::ErrorBodyReader;
using registration::RegisteredApplication;
using registration::Result;

// The bound on a reading's peak heap, measured around the reader's whole
// life and the copies of its outcome made here: a fixed part for the reader
// and its parser (about 5 KiB seen), and a part per byte taken for the
// texts kept, the parser's stack and those copies (below 6 seen, for a long
// string; deep nesting costs less).
constexpr long long kFixedHeap = 32 * 1024;
constexpr long long kHeapPerByte = 16;

struct Input {
    std::size_t maxBytes = registration::kMaxAnswerBytes;
    std::vector<std::size_t> lengths;
    std::string_view body;
};

Input split(std::string_view data) {
    Input input;
    if (data.size() < 2) {
        input.body = data;
        return input;
    }
    const auto capByte = static_cast<unsigned char>(data[0]);
    if (capByte >= 0x80) {
        input.maxBytes = 1 + static_cast<std::size_t>(capByte - 0x80) * 16;
    }
    const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(data[1]) % 8, data.size() - 2);
    for (std::size_t i = 0; i < count; ++i) {
        input.lengths.push_back(static_cast<unsigned char>(data[2 + i]) % 64);
    }
    input.body = data.substr(2 + count);
    return input;
}

/// The body as the pieces a transport might deliver; never endless, as
/// all-zero lengths end with the rest in one piece.
std::vector<std::string_view> piecesOf(const Input& input) {
    std::vector<std::string_view> pieces;
    const bool progress = std::any_of(input.lengths.begin(), input.lengths.end(), [](auto n) { return n > 0; });
    std::string_view rest = input.body;
    for (std::size_t turn = 0; progress && !rest.empty(); ++turn) {
        const std::size_t n = std::min(input.lengths[turn % input.lengths.size()], rest.size());
        pieces.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    for (const std::size_t n : input.lengths) {
        if (n == 0 && !progress) {
            pieces.emplace_back();
        }
    }
    if (!rest.empty()) {
        pieces.push_back(rest);
    }
    return pieces;
}

std::string outcome(const std::string& errorText) { return "error text: " + errorText; }

std::size_t keptBytes(const Result<RegisteredApplication>& result) {
    if (!result) {
        return 0;
    }
    return result->id.size() + result->redirectUri.size() + result->clientId.size() + result->clientSecret.size();
}

std::size_t keptBytes(const std::string& errorText) { return errorText.size(); }

/// A reader's outcome and the heap it held at its peak.
struct Reading {
    std::string outcome;
    std::size_t kept = 0;
    long long peakHeap = 0;
};

template <class Reader>
Reading read(const std::vector<std::string_view>& pieces, std::size_t maxBytes) {
    const long long before = heapInUse;
    heapPeak = heapInUse;
    Reading reading;
    {
        Reader reader(maxBytes);
        bool wanted = true;
        for (const std::string_view piece : pieces) {
            const bool more = reader.feed(piece);
            FUZZ_CHECK(wanted || !more, "input asked for again after it was refused");
            // Go on feeding past a refusal once, as a careless caller would.
            if (!wanted) {
                break;
            }
            wanted = more;
        }
        const auto result = reader.finish();
        reading.outcome = outcome(result);
        reading.kept = keptBytes(result);
    }
    reading.peakHeap = heapPeak - before;
    return reading;
}

template <class Reader>
void checkReader(const Input& input) {
    const std::vector<std::string_view> whole{input.body};
    const std::vector<std::string_view> pieces = piecesOf(input);
    const Reading one = read<Reader>(whole, input.maxBytes);
    const Reading many = read<Reader>(pieces, input.maxBytes);
    FUZZ_CHECK(one.outcome == many.outcome, "whole: " + one.outcome + "\n  in pieces: " + many.outcome);

    const std::size_t taken = std::min(input.maxBytes, input.body.size());
    FUZZ_CHECK(many.kept <= taken, many.outcome);
    const long long bound = kFixedHeap + kHeapPerByte * static_cast<long long>(taken);
    FUZZ_CHECK(one.peakHeap <= bound && many.peakHeap <= bound,
               "peak heap " + std::to_string(std::max(one.peakHeap, many.peakHeap)) + " bytes for " +
                   std::to_string(taken) + " bytes taken");

    if (input.maxBytes != registration::kMaxAnswerBytes && input.maxBytes >= input.body.size()) {
        const Reading uncapped = read<Reader>(whole, registration::kMaxAnswerBytes);
        FUZZ_CHECK(one.outcome == uncapped.outcome, "small cap: " + one.outcome + "\n  default: " + uncapped.outcome);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = split(std::string_view(reinterpret_cast<const char*>(data), size));
    checkReader<AnswerReader>(input);
    checkReader<ErrorBodyReader>(input);
    return 0;
}
