package main

import (
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"io"
	"log"
	"net"
	"sync"

	tls "corvane.test/reality_server/tls"
)

// traffic is what both directions have learned of the inner traffic.
type traffic struct {
	mu           sync.Mutex
	budget       int
	isTLS        bool
	isTLS12      bool
	enableDirect bool
	cipher       uint16
	remaining    int
}

func (t *traffic) filter(b []byte) {
	t.mu.Lock()
	defer t.mu.Unlock()
	if t.budget <= 0 || len(b) == 0 {
		return
	}
	t.budget--
	if len(b) >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01 {
		t.isTLS = true
	} else if len(b) >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02 {
		t.isTLS, t.isTLS12 = true, true
		t.remaining = int(binary.BigEndian.Uint16(b[3:])) + 5
		if len(b) >= 79 {
			sid := int(b[43])
			if 44+sid+2 <= len(b) {
				t.cipher = binary.BigEndian.Uint16(b[44+sid:])
			}
		}
	}
	if t.remaining == 0 {
		return
	}
	look := t.remaining
	if look > len(b) {
		look = len(b)
	}
	if bytes.Contains(b[:look], []byte{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04}) {
		t.enableDirect = t.cipher >= 0x1301 && t.cipher <= 0x1304
		t.remaining, t.budget = 0, 0
		return
	}
	t.remaining -= look
	if t.remaining == 0 {
		t.budget = 0
	}
}

func onlyApplicationData(b []byte) bool {
	for i := 0; i < len(b); {
		if len(b)-i < 5 || b[i] != 0x17 || b[i+1] != 0x03 || b[i+2] != 0x03 {
			return false
		}
		i += 5 + int(binary.BigEndian.Uint16(b[i+3:]))
		if i > len(b) {
			return false
		}
	}
	return len(b) > 0
}

func paddingLength(content int, long bool) int {
	var r [2]byte
	rand.Read(r[:])
	n := int(binary.BigEndian.Uint16(r[:]))
	p := n % 256
	if content < 900 && long {
		p = n%500 + 900 - content
	}
	if room := 8192 - 21 - content; p > room {
		p = room
	}
	if p < 0 {
		p = 0
	}
	return p
}

func split(b []byte) [][]byte {
	var pieces [][]byte
	for len(b) >= 8171 {
		cut := 4096
		for i := 8170; i > 21; i-- {
			if b[i] == 0x17 && b[i+1] == 0x03 && b[i+2] == 0x03 {
				cut = i
				break
			}
		}
		pieces = append(pieces, b[:cut])
		b = b[cut:]
	}
	if len(b) > 0 {
		pieces = append(pieces, b)
	}
	return pieces
}

// visionWriter pads the server's first writes, then writes plainly inside
// TLS (end) or on the socket itself (direct).
type visionWriter struct {
	c       *tls.Conn
	raw     *net.TCPConn
	id      [16]byte
	t       *traffic
	idSent  bool
	padding bool
	direct  bool
}

func (w *visionWriter) Write(p []byte) (int, error) {
	if !w.padding {
		if w.direct {
			return w.raw.Write(p)
		}
		return w.c.Write(p)
	}
	var out []byte
	appData := onlyApplicationData(p)
	pieces := split(p)
	command, done := byte(0), 0
	for k, piece := range pieces {
		w.t.filter(piece)
		w.t.mu.Lock()
		if w.t.isTLS && appData {
			if k == len(pieces)-1 {
				command = 1
				if w.t.enableDirect {
					command = 2
				}
			}
		} else if !w.t.isTLS12 && w.t.budget <= 1 {
			command = 1
		}
		long := w.t.isTLS
		w.t.mu.Unlock()
		if !w.idSent {
			out = append(out, w.id[:]...)
			w.idSent = true
		}
		pad := paddingLength(len(piece), long)
		out = append(out, command, byte(len(piece)>>8), byte(len(piece)), byte(pad>>8), byte(pad))
		out = append(out, piece...)
		out = append(out, make([]byte, pad)...)
		done += len(piece)
		if command != 0 {
			break
		}
	}
	if command != 0 {
		w.padding = false
		out = append(out, p[done:]...)
	}
	if _, err := w.c.Write(out); err != nil {
		return 0, err
	}
	w.direct = command == 2
	if command == 2 {
		log.Printf("vision: server switched to direct copy")
	} else if command == 1 {
		log.Printf("vision: server ended padding")
	}
	return len(p), nil
}

// CloseWrite ends the downlink where it runs: TLS or the socket.
func (w *visionWriter) CloseWrite() {
	if !w.direct {
		w.c.CloseWrite()
	}
	w.raw.CloseWrite()
}

// visionReader unpads the client's blocks.
type visionReader struct {
	c        *tls.Conn
	raw      *net.TCPConn
	id       [16]byte
	t        *traffic
	leftover []byte // bytes read with the VLESS header
	out      []byte
	probing  bool
	held     []byte
	inBlock  bool
	command  byte
	content  int
	padding  int
	phase    int // 0 padded, 1 plain, 2 direct
	detached bool
}

const (
	phasePadded = iota
	phasePlain
	phaseDirect
)

func (v *visionReader) feed(in []byte) error {
	for len(in) > 0 {
		if v.phase != phasePadded {
			v.out = append(v.out, in...)
			return nil
		}
		if v.probing {
			for len(in) > 0 && len(v.held) < 16 && in[0] == v.id[len(v.held)] {
				v.held = append(v.held, in[0])
				in = in[1:]
			}
			if len(v.held) == 16 {
				v.probing, v.held = false, nil
			} else if len(in) > 0 {
				v.phase = phasePlain
				v.out = append(v.out, v.held...)
				v.held = nil
			}
			continue
		}
		if !v.inBlock {
			for len(in) > 0 && len(v.held) < 5 {
				v.held = append(v.held, in[0])
				in = in[1:]
			}
			if len(v.held) < 5 {
				return nil
			}
			v.command = v.held[0]
			if v.command > 2 {
				return fmt.Errorf("unknown block command %d", v.command)
			}
			v.content = int(binary.BigEndian.Uint16(v.held[1:]))
			v.padding = int(binary.BigEndian.Uint16(v.held[3:]))
			v.held, v.inBlock = nil, true
		} else if v.content > 0 {
			n := v.content
			if n > len(in) {
				n = len(in)
			}
			v.out = append(v.out, in[:n]...)
			in, v.content = in[n:], v.content-n
		} else {
			n := v.padding
			if n > len(in) {
				n = len(in)
			}
			in, v.padding = in[n:], v.padding-n
		}
		if v.inBlock && v.content == 0 && v.padding == 0 {
			v.inBlock = false
			if v.command == 1 {
				v.phase = phasePlain
				log.Printf("vision: client ended padding")
			} else if v.command == 2 {
				v.phase = phaseDirect
				log.Printf("vision: client switched to direct copy")
			}
		}
	}
	return nil
}

func (v *visionReader) Read(p []byte) (int, error) {
	for len(v.out) == 0 {
		var in []byte
		if v.leftover != nil {
			in, v.leftover = v.leftover, nil
		} else {
			var src io.Reader = v.c
			if v.detached {
				src = v.raw
			}
			buf := make([]byte, 16384)
			n, err := src.Read(buf)
			if n == 0 && err != nil {
				return 0, err
			}
			in = buf[:n]
		}
		before := len(v.out)
		if err := v.feed(in); err != nil {
			return 0, err
		}
		v.t.filter(v.out[before:])
		if v.phase == phaseDirect && !v.detached {
			plain, raw := v.c.DetachRead()
			v.out = append(append(v.out, plain...), raw...)
			v.detached = true
		}
	}
	n := copy(p, v.out)
	v.out = v.out[n:]
	return n, nil
}
