// Descriptions the compiler must refuse, one per CASE; CASE 0 is the same
// file with nothing wrong, so a refusal is known to come from the case.
// Each case names the words its refusal must contain.
#include "runtime/serialize/describe.h"
#include "runtime/serialize/describe_ops.h"

struct Tag {
    StringVar name;
};
struct Other {
    StringVar name;
};
struct Rec {
    Packed<int64_t> number;
    bool flag;
    wchar_t wide;
    Packed<uint32_t> count;
    Packed<uint64_t> big;
    int8_t* address;
    MapCell tags;
    Tag tag;
};

inline constexpr auto tag_description = describe<Tag>("tag").member<&Tag::name>("name");
inline constexpr auto other_description = describe<Other>("other").member<&Other::name>("name");

inline constexpr auto good = describe<Rec>("rec")
                                 .member<&Rec::number>("number")
                                 .member<&Rec::flag>("flag")
                                 .map<&Rec::tags, tag_description>("tags")
                                 .record<&Rec::tag, tag_description>("tag");

#if CASE == 1  // expect: has no TypeCode
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::wide>("wide");
#elif CASE == 2  // expect: has no TypeCode
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::count>("count");
#elif CASE == 3  // expect: has no TypeCode
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::big>("big");
#elif CASE == 4  // expect: has no TypeCode
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::address>("address");
#elif CASE == 5  // expect: maps to .map
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::tags>("tags");
#elif CASE == 6  // expect: records go to .record
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::tag>("tag");
#elif CASE == 7  // expect: is not the record
inline constexpr auto bad = describe<Rec>("rec").record<&Rec::tag, other_description>("tag");
#elif CASE == 8  // expect: a map member is a MapCell
inline constexpr auto bad = describe<Rec>("rec").map<&Rec::number, tag_description>("number");
#elif CASE == 9  // expect: value type has no TypeCode
inline constexpr auto bad = describe<Rec>("rec").map<&Rec::tags, bool>("tags");
#elif CASE == 10  // expect: of another record type
inline constexpr auto bad = describe<Rec>("rec").member<&Tag::name>("name");
#elif CASE == 12  // expect: a list member is a ListCell
inline constexpr auto bad = describe<Rec>("rec").list<&Rec::tags, tag_description>("tags");
#elif CASE == 11  // expect: in declaration order
inline constexpr auto bad =
    describe<Rec>("rec").map<&Rec::tags, tag_description>("tags").member<&Rec::number>("n");
inline const RecordSchema* use = describe_schema<bad>.data();
#elif CASE == 13  // expect: element_name_is_not_an_xml_name
inline constexpr auto bad = describe<Rec>("my rec").member<&Rec::number>("number");
#elif CASE == 14  // expect: element_name_is_not_an_xml_name
inline constexpr auto bad = describe<Rec>("rec").member<&Rec::number>("my number");
#elif CASE == 15  // expect: element_name_is_not_an_xml_name
inline constexpr auto bad = describe<Rec>("rec").map<&Rec::tags, tag_description>("*$");
#elif CASE == 16  // expect: element_name_is_not_an_xml_name
inline constexpr auto bad = describe<Rec>("rec").record<&Rec::tag, tag_description>("x:tag");
#elif CASE == 17  // expect: element_name_is_not_an_xml_name
inline constexpr auto bad = describe<Rec>("2rec");
#elif CASE == 18  // expect: two_members_have_one_element_name
inline constexpr auto bad =
    describe<Rec>("rec").member<&Rec::number>("n").record<&Rec::tag, tag_description>("n");
#elif CASE == 19  // expect: two_members_have_one_element_name
inline constexpr auto bad = describe<Rec>("rec")
                                .member<&Rec::number>("n")
                                .map<&Rec::tags, tag_description>("tags")
                                .record<&Rec::tag, tag_description>("*n$");
#elif CASE == 20  // expect: leaves a member of the record undescribed
// `good` names only some of Rec's members: fine for its schema, not for
// what needs the whole record.
inline bool same = describe_equal<good>(Rec{}, Rec{});
#elif CASE == 21  // expect: leaves a member of the record undescribed
// Every member of Holder is described, but not every member of the
// records of its map.
struct Pair {
    StringVar name;
    Packed<int32_t> value;
};
struct Holder {
    MapCell pairs;
};
inline constexpr auto half_pair = describe<Pair>("pair").member<&Pair::name>("name");
inline constexpr auto holder = describe<Holder>("holder").map<&Holder::pairs, half_pair>("pairs");
inline bool same = describe_equal<holder>(Holder{}, Holder{});
#endif

int main() { return describe_schema<good>.data() == nullptr; }
