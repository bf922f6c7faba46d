// Every object: reference counting, type identifiers, equality; numbers,
// Booleans and arrays.
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/CFInternal.h"
#include "platform/CoreFoundation.h"

using namespace dorvel::platform::cf;

namespace {

// Implements the shared part of each reference (counting, type tag, equality) and the number,
// Boolean and array objects. References arrive as const pointers; As checks the type tag before a
// cast, so null or an object of another type ends in null, zero or false. Numbers are kept as a
// 64-bit integer or a double and converted when read. Arrays reach CFRetain and CFRelease through
// the two callbacks here, so an array made with them owns one reference to each element and gives
// it back when it is destroyed.
const void* RetainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }

// The constants are initialised before any code runs, so that other files may use
// them during their own static initialisation.
constinit kvCFBoolean gTrue(true);
constinit kvCFBoolean gFalse(false);

}  // namespace

constinit const CFBooleanRef kCFBooleanTrue = &gTrue;
constinit const CFBooleanRef kCFBooleanFalse = &gFalse;
constinit const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainCallBack, ReleaseCallBack,
                                                          nullptr, nullptr};

// Recognises such arrays by the address of their retain callback. CFArrayCreateCopy hands the same
// pointer on, so copies are recognised too.
bool dorvel::platform::cf::HoldsObjects(const kvCFArray* array) {
    return array && array->retain_ == RetainCallBack;
}

// --- every object -------------------------------------------------------------

CFTypeRef CFRetain(CFTypeRef object) {
    // Relaxed order is enough: the caller already holds a reference, so the count cannot fall to
    // zero meanwhile.
    if (object && !Obj(object)->immortal_)
        const_cast<kvCFObject*>(Obj(object))->refs_.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    if (!object || Obj(object)->immortal_) return;
    auto* o = const_cast<kvCFObject*>(Obj(object));
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order lets the deleting thread see what other threads wrote before they
    // released. Deleting an array runs its destructor, which may release its elements in turn.
    if (o->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    if (!object) return 0;
    // Immortal objects are not counted, so their stored count would say nothing.
    if (Obj(object)->immortal_) return LONG_MAX;
    return Obj(object)->refs_.load(std::memory_order_relaxed);
}

// Null gives 0, which is no object's type, so callers can test for null and for the wrong type in
// one comparison.
CFTypeID CFGetTypeID(CFTypeRef object) { return object ? Obj(object)->type_ : 0; }

CFTypeID CFStringGetTypeID() { return kStringType; }
CFTypeID CFNumberGetTypeID() { return kNumberType; }
CFTypeID CFBooleanGetTypeID() { return kBooleanType; }
CFTypeID CFArrayGetTypeID() { return kArrayType; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == b) return true;
    // Values of different types are unequal even when they look alike: the Boolean true does not
    // equal the number 1.
    if (!a || !b || Obj(a)->type_ != Obj(b)->type_) return false;
    switch (Obj(a)->type_) {
        case kStringType:
            return As<kvCFString>(a, kStringType)->utf8_ == As<kvCFString>(b, kStringType)->utf8_;
        case kNumberType: {
            auto* x = As<kvCFNumber>(a, kNumberType);
            auto* y = As<kvCFNumber>(b, kNumberType);
            // Integers are compared as integers because a double has 53 bits of precision:
            // 9007199254740993 and 9007199254740992 differ here but would become the same double.
            if (!x->float_ && !y->float_) return x->int_ == y->int_;
            double dx = x->float_ ? x->double_ : double(x->int_);
            double dy = y->float_ ? y->double_ : double(y->int_);
            return dx == dy;
        }
        case kArrayType: {
            auto* x = As<kvCFArray>(a, kArrayType);
            auto* y = As<kvCFArray>(b, kArrayType);
            if (x->values_.size() != y->values_.size()) return false;
            // Unless both arrays hold objects, the elements may be plain pointers that CFEqual
            // must not read, so only their addresses are compared.
            bool objects = HoldsObjects(x) && HoldsObjects(y);
            for (size_t i = 0; i < x->values_.size(); ++i) {
                bool same = objects ? CFEqual(x->values_[i], y->values_[i])
                                    : x->values_[i] == y->values_[i];
                if (!same) return false;
            }
            return true;
        }
        case kRawType:
            return As<kvCFRaw>(a, kRawType)->xml_ == As<kvCFRaw>(b, kRawType)->xml_;
        case kURLType:
            return As<kvCFURL>(a, kURLType)->path_ == As<kvCFURL>(b, kURLType)->path_ &&
                   As<kvCFURL>(a, kURLType)->base_ == As<kvCFURL>(b, kURLType)->base_;
        // Booleans and bundles come here, having failed the pointer comparison at the top; they
        // are equal by identity alone.
        default:
            return false;
    }
}

// --- numbers ------------------------------------------------------------------

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    if (!valuePtr) return nullptr;
    auto* n = new kvCFNumber();
    // The declared type is kept for CFNumberGetType; the value itself is widened to int64_t or
    // double.
    n->declared_ = type;
    switch (type) {
        case kCFNumberSInt32Type:
        case kCFNumberIntType: {
            int32_t v;
            // Copying the bytes puts no alignment demand on valuePtr, which must point at as many
            // bytes as the type has.
            std::memcpy(&v, valuePtr, sizeof v);
            n->int_ = v;
            break;
        }
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType: {
            int64_t v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->int_ = v;
            break;
        }
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType: {
            double v;
            std::memcpy(&v, valuePtr, sizeof v);
            n->float_ = true;
            n->double_ = v;
            break;
        }
        default:
            delete n;
            return nullptr;
    }
    return n;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
    auto* n = As<kvCFNumber>(Ref(number), kNumberType);
    return n ? n->declared_ : 0;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
    auto* n = As<kvCFNumber>(Ref(number), kNumberType);
    if (!n || !valuePtr) return false;
    // The value as a 64-bit integer (truncated toward zero, clamped) and whether
    // that was exact.
    int64_t asInt = n->int_;
    bool intExact = true;
    if (n->float_) {
        double d = n->double_;
        // NaN must be caught first: it fails both range comparisons below and would reach the
        // cast, which is undefined for it.
        if (std::isnan(d)) {
            asInt = 0;
            intExact = false;
        } else if (d >= 9223372036854775807.0) {
            // The literal in the condition rounds to 2^63 as a double, so 2^63 itself is clamped
            // here too. The lower limit, -2^63, is exact and fits, hence the strict comparison
            // there.
            asInt = INT64_MAX;
            intExact = false;
        } else if (d < -9223372036854775808.0) {
            asInt = INT64_MIN;
            intExact = false;
        } else {
            asInt = int64_t(d);
            // 2.5 becomes 2, which is not 2.5 again, so it is inexact; 3.0 is exact.
            intExact = double(asInt) == d;
        }
    }
    switch (type) {
        case kCFNumberSInt32Type:
        case kCFNumberIntType: {
            // The clamped value is written even when the result is false: 3000000000 stores
            // 2147483647 and returns false.
            int32_t v = asInt > INT32_MAX ? INT32_MAX : asInt < INT32_MIN ? INT32_MIN : int32_t(asInt);
            std::memcpy(valuePtr, &v, sizeof v);
            return intExact && v == asInt;
        }
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
            std::memcpy(valuePtr, &asInt, sizeof asInt);
            return intExact;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType: {
            double v = n->float_ ? n->double_ : double(n->int_);
            std::memcpy(valuePtr, &v, sizeof v);
            // An integer counts as exact when it survives the way back: 9007199254740993 does not.
            // The range test comes first because INT64_MAX becomes 2^63, which must not be cast to
            // int64_t.
            return n->float_ || (v < 9223372036854775807.0 && int64_t(v) == n->int_);
        }
        default:
            return false;
    }
}

// --- Booleans -----------------------------------------------------------------

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    auto* b = As<kvCFBoolean>(Ref(boolean), kBooleanType);
    return b && b->value_;
}

// --- arrays -------------------------------------------------------------------

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
    auto* a = new kvCFArray(callBacks, false);
    // A null values pointer or a count of zero or less gives an empty array.
    for (CFIndex i = 0; values && i < numValues; ++i) a->Append(values[i]);
    return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    return new kvCFArray(callBacks, true);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
    auto* from = As<kvCFArray>(Ref(array), kArrayType);
    if (!from) return nullptr;
    // The copy takes over the source's callbacks, so it retains each element in the same way.
    // Nested arrays are shared, not copied.
    CFArrayCallBacks cb = {0, from->retain_, from->release_, nullptr, nullptr};
    auto* a = new kvCFArray(&cb, false);
    for (const void* v : from->values_) a->Append(v);
    return a;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    auto* a = const_cast<kvCFArray*>(As<kvCFArray>(Ref(array), kArrayType));
    // Null, other types and immutable arrays are left alone without a sign to the caller.
    if (a && a->mutable_) a->Append(value);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    auto* a = As<kvCFArray>(Ref(array), kArrayType);
    return a ? CFIndex(a->values_.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    auto* a = As<kvCFArray>(Ref(array), kArrayType);
    // The sign is tested before the cast to size_t. The element returned is not retained, so it is
    // good only as long as something holds it.
    if (!a || index < 0 || size_t(index) >= a->values_.size()) return nullptr;
    return a->values_[size_t(index)];
}
