# Writes two_frames.bin: the acknowledgement text of the two-frame observation of observation_builder.hpp, laid
# out field by field apart from the C++ writer, so the golden file checks that writer rather than repeating it.
# Run: python3 two_frames.py two_frames.bin
import struct, hashlib, sys
out = bytearray()
def u8(v): out.extend(struct.pack('>B', v))
def u16(v): out.extend(struct.pack('>H', v))
def u32(v): out.extend(struct.pack('>I', v))
def i32(v): out.extend(struct.pack('>i', v))
def u64(v): out.extend(struct.pack('>Q', v))
def text(s):
    b = s.encode(); u64(len(b)); out.extend(b)
def opt(s):
    if s is None: u8(0)
    else: u8(1); text(s)
def id128(b): u64(16); out.extend(b)

ids = [bytes([1]+[0]*15), bytes([0]*15+[0xA5]), bytes(16)]
def key():
    for i in ids: id128(i)
    u8(1 + 1)  # kind 1, + 1
    for c in (3, 1, 4, 1, 5): u64(c)
def identity(frame_number, origin, trust):
    key(); u64(frame_number); u64(frame_number * 10); text(origin); u8(trust + 1)

TOP = "https://shop.example.net/"
CHILD = "https://pay.example.org/"

out.extend(b"nomvel.semantic-observation-ack.v02"); u8(0)
u64(41)          # invocation
key()
u64(5)           # generation
u8(1)            # depth
u8(1); u64(40); u64(4)   # follows
u8(6 + 1)        # text_search
# anchor: observation numbers, then the target
u64(40); u64(4); u16(2); identity(1, TOP, 0); u64(4); u64(101); u8(0)
text("size guide")
u16(512); u32(131072); u8(1)   # caps
u16(9); u32(82)                # node count, text bytes

def node(key_, parent, depth, role, heading=None, landmark=None, name=None, dest=None, image=None, txt=None,
         value=('none',), states=0, ops=0, activation=None, sensitivity=0, source=0, rect=None, ref=0):
    u64(key_)
    if parent is None: u8(0)
    else: u8(1); u16(parent)
    u8(depth); u8(role + 1)
    if heading is None: u8(0)
    else: u8(1); u8(heading)
    if landmark is not None: u8(250); u8(landmark)
    opt(name); opt(dest)
    if image is not None: u8(251); opt(image)
    opt(txt)
    kind = value[0]
    if kind == 'none': u8(0)
    elif kind == 'text': u8(1); text(value[1])
    elif kind == 'redacted': u8(2)
    elif kind == 'bool': u8(3); u8(1 if value[1] else 0)
    elif kind == 'ordinal': u8(4); u16(value[1])
    u8(states); u8(ops)
    if activation is not None: u8(249); u8(activation)
    u8(sensitivity + 1); u8(source + 1)
    if rect is None: u8(0)
    else: u8(1); i32(rect[0]); i32(rect[1]); u32(rect[2]); u32(rect[3])
    u16(ref)

u64(2)  # frames
# top frame
u64(41); identity(1, TOP, 0); u64(5); u8(1)  # complete -> 1
u32(60); u64(6)
node(100, None, 0, 1, name="Shop", ref=1)
node(101, 0, 1, 2, landmark=0, ref=2)
node(102, 1, 2, 26, name="Red shoe", image="https://shop.example.net/img/shoe.png", ref=3)
node(103, 1, 2, 6, name="Add to cart", ops=1, activation=2, rect=(10, -5, 120, 40), ref=4)
node(104, 1, 2, 29, ref=5)
node(105, 1, 2, 29, ref=6)
u64(1); u16(3); u8(0); u8(1); u64(1); u16(1)   # media row
# child frame
u64(42); identity(2, CHILD, 1); u64(5); u8(3)  # truncated_text -> 3
u32(22); u64(3)
node(100, None, 0, 1, name="Pay", ref=7)
node(101, 0, 1, 7, name="Card number", value=('redacted',), states=16, ops=2, sensitivity=2, ref=8)
node(102, 0, 1, 10, name="Save", value=('bool', False), ops=1, ref=9)
u64(0)  # media rows
# links
u64(2)
u64(1); u16(5); u8(1); u64(2); u8(1 + 1)
u64(1); u16(6); u8(2); u8(1)
open(sys.argv[1], 'wb').write(out)
print(len(out), hashlib.sha256(out).hexdigest())
