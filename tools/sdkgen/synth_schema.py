#!/usr/bin/env python3
"""Writes a synthetic service schema of a given size, for build-time figures.

Each unit is one enumeration, two models (one nesting the other, with lists,
maps, times and an enumeration), a polymorphic family with two variants, and
a request, a response and an operation, roughly the mix of a cloud service.
"""

import sys


def main(argv):
    units = int(argv[1]) if len(argv) > 1 else 50
    out = ["service Synth", "namespace vireth::synth", ""]
    for i in range(units):
        out += [
            f"enum State{i}Enum", "  CREATING", "  ACTIVE", "  DELETED", "",
            f"model Leaf{i}", "  Key key string mandatory", "  Value value string optional",
            "  Count count int optional", "",
            f"model Thing{i}", "  Id id string mandatory", "  Name name string optional",
            f"  State lifecycleState State{i}Enum mandatory",
            "  Created timeCreated time optional", "  Size size int64 optional",
            "  Ratio ratio float32 optional", "  Enabled isEnabled bool optional",
            f"  Leaves leaves list<Leaf{i}> optional", f"  Main main Leaf{i} optional",
            "  Tags freeformTags map<string> optional",
            "  Defined definedTags map<map<json>> optional",
            f"  Source source Source{i} optional", "",
            f"polymorphic Source{i} discriminator=type", "  Common common string optional",
            f"  variant a SourceA{i}", f"  variant b SourceB{i}", "",
            f"model SourceA{i} variant-of=Source{i}:a", "  Common common string optional",
            "  ImageId imageId string mandatory", "",
            f"model SourceB{i} variant-of=Source{i}:b", "  Common common string optional",
            "  VolumeId volumeId string mandatory", "",
            f"request GetThing{i}Request", "  ThingId path thingId string mandatory",
            "  Limit query limit int optional", "  Page query page string optional",
            f"  SortBy query sortBy State{i}Enum optional omitempty",
            "  IfMatch header if-match string optional",
            "  VskRequestId header vsk-request-id string optional", "",
            f"response GetThing{i}Response", f"  Thing{i} body - Thing{i}",
            "  Etag header etag string", "  VskRequestId header vsk-request-id string", "",
            f"operation GetThing{i} GET /things{i}/{{thingId}} GetThing{i}Request "
            f"GetThing{i}Response ref=Thing/GetThing{i}", "",
        ]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv)
