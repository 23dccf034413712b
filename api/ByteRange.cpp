/*
 * Turns a Range header value into a ByteRange and fits it to a file size as a RangePlan that holds
 * the body bounds, the body length and the Content-Range text. ParseRange picks the form from
 * which side of the dash has digits. PlanRange maps each form to a partial reply or an
 * unsatisfiable one, and the three-argument overload first wraps from and to into a Closed range.
 */
#include "api/ByteRange.h"

#include <limits>

#include <boost/regex.hpp>

#include "kivlib/kiv_text.h"

namespace {
// Decimal digits as a 64-bit value; false when the value does not fit.
bool ReadOffset(const std::string& digits, uint64_t& value) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    value = 0;
    for (char c : digits) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // value * 10 + digit stays within max exactly when value <= (max - digit) / 10. With
        // "18446744073709551616", value 1844674407370955161 meets digit 6, and the bound is
        // 1844674407370955160, so it fails; the same digit 5 passes. Empty digits give 0 and true.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string Decimal(uint64_t value) { return numstr::ToStr(value, 10, 0); }

RangePlan Unsatisfiable(uint64_t size) {
    RangePlan plan;
    plan.kind = RangePlan::NotSatisfiable;
    plan.contentRange = "bytes */" + Decimal(size);
    return plan;
}

RangePlan Partial(uint64_t from, uint64_t to, uint64_t size) {
    RangePlan plan;
    plan.kind = RangePlan::Partial;
    plan.from = from;
    plan.to = to;
    // Both ends are inclusive, so 0-99 gives 100 bytes.
    plan.length = to - from + 1;
    plan.contentRange = "bytes " + Decimal(from) + "-" + Decimal(to) + "/" + Decimal(size);
    return plan;
}
}  // namespace

ByteRange ParseRange(const std::string& value) {
    // Either side may be empty, but not both: "N-M", "N-" and "-N". The unit's name is caseless, so
    // "BYTES=" and "Bytes=" name it too.
    static const boost::regex kRange("bytes=([0-9]*)-([0-9]*)", boost::regex::perl | boost::regex::icase);
    ByteRange range;
    boost::smatch match;
    // This is a search, not a full match, so text before "bytes=" is skipped and anything after
    // the second digit run, such as ",7-9", is ignored.
    if (!boost::regex_search(value, match, kRange)) return range;
    const std::string first = match[1].str();
    const std::string last = match[2].str();
    uint64_t a = 0;
    uint64_t b = 0;
    // An empty side reads as 0, so only overflow stops the parse here.
    if (!ReadOffset(first, a) || !ReadOffset(last, b)) return range;
    if (!first.empty() && !last.empty()) {
        range.kind = ByteRange::Closed;
    } else if (!first.empty()) {
        range.kind = ByteRange::Open;
    } else if (!last.empty()) {
        range.kind = ByteRange::Suffix;
    } else {
        // "bytes=-" has no digits on either side and stays None.
        return range;
    }
    range.first = a;
    range.last = b;
    return range;
}

RangePlan PlanRange(const ByteRange& range, uint64_t size) {
    switch (range.kind) {
        case ByteRange::None: {
            RangePlan plan;
            plan.length = size;
            // For an empty file the plan stays Whole with length 0 and no Content-Range.
            if (size > 0) {
                plan.to = size - 1;
                plan.contentRange = "bytes 0-" + Decimal(plan.to) + "/" + Decimal(size);
            }
            return plan;
        }
        case ByteRange::Closed:
            if (range.first >= size || range.first > range.last) return Unsatisfiable(size);
            // For size 1000, 500-5000 is clamped to 500-999.
            return Partial(range.first, range.last < size ? range.last : size - 1, size);
        case ByteRange::Open:
            if (range.first >= size) return Unsatisfiable(size);
            return Partial(range.first, size - 1, size);
        case ByteRange::Suffix:
            if (range.last == 0 || size == 0) return Unsatisfiable(size);
            // For size 1000, -300 gives 700-999 and -5000 gives 0-999.
            return Partial(range.last < size ? size - range.last : 0, size - 1, size);
    }
    return Unsatisfiable(size);
}

RangePlan PlanRange(uint64_t from, uint64_t to, uint64_t size) {
    ByteRange range;
    // 0 and 0 leave the kind at None, so this overload cannot ask for the single byte 0-0.
    if (from != 0 || to != 0) {
        range.kind = ByteRange::Closed;
        range.first = from;
        range.last = to;
    }
    return PlanRange(range, size);
}
