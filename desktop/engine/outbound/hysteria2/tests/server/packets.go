package main

import (
	"crypto/rand"
	"fmt"
	"net"
	"sync"
	"time"

	"golang.org/x/crypto/blake2b"
)

type packet struct {
	data []byte
	from net.Addr
	via  *net.UDPConn
}

// Several UDP sockets read as one: a reply leaves through the socket that
// last heard from its destination, as a kernel redirect would send it. With
// follow, every reply goes to the client address heard last, as a server
// that follows a migrating client does (Go's QUIC stack here keeps a
// connection's first address); that suits one client at a time.
type multiConn struct {
	sockets []*net.UDPConn
	follow  bool
	last    net.Addr
	in      chan packet
	mu      sync.Mutex
	route   map[string]*net.UDPConn
	done    chan struct{}
	once    sync.Once
}

func newMultiConn(sockets []*net.UDPConn, follow bool) *multiConn {
	m := &multiConn{sockets: sockets, follow: follow, in: make(chan packet, 1024),
		route: map[string]*net.UDPConn{}, done: make(chan struct{})}
	// One socket is read in place: a goroutine and a copy per packet would
	// cost a bench more than the server's QUIC work.
	if len(sockets) > 1 {
		for _, s := range sockets {
			go m.read(s)
		}
	}
	return m
}

func (m *multiConn) read(s *net.UDPConn) {
	for {
		buf := make([]byte, 2048)
		n, from, err := s.ReadFrom(buf)
		if err != nil {
			return
		}
		select {
		case m.in <- packet{buf[:n], from, s}:
		case <-m.done:
			return
		}
	}
}

func (m *multiConn) ReadFrom(p []byte) (int, net.Addr, error) {
	if len(m.sockets) == 1 {
		n, from, err := m.sockets[0].ReadFrom(p)
		if err == nil {
			m.heard(from, m.sockets[0])
		}
		return n, from, err
	}
	select {
	case pk := <-m.in:
		m.heard(pk.from, pk.via)
		return copy(p, pk.data), pk.from, nil
	case <-m.done:
		return 0, nil, net.ErrClosed
	}
}

// Notes the socket a client was heard on, and reports a client new to it.
func (m *multiConn) heard(from net.Addr, via *net.UDPConn) {
	key := from.String()
	m.mu.Lock()
	if m.route[key] != via {
		fmt.Printf("path %s %s\n", via.LocalAddr(), from)
		m.route[key] = via
	}
	m.last = from
	m.mu.Unlock()
}

func (m *multiConn) WriteTo(p []byte, to net.Addr) (int, error) {
	m.mu.Lock()
	if m.follow && m.last != nil {
		to = m.last
	}
	s := m.route[to.String()]
	m.mu.Unlock()
	if s == nil {
		s = m.sockets[0]
	}
	return s.WriteTo(p, to)
}

func (m *multiConn) Close() error {
	m.once.Do(func() {
		close(m.done)
		for _, s := range m.sockets {
			s.Close()
		}
	})
	return nil
}

func (m *multiConn) LocalAddr() net.Addr                { return m.sockets[0].LocalAddr() }
func (m *multiConn) SetDeadline(t time.Time) error      { return nil }
func (m *multiConn) SetReadDeadline(t time.Time) error  { return nil }
func (m *multiConn) SetWriteDeadline(t time.Time) error { return nil }

// Salamander: an 8-byte salt, then the packet XORed with BLAKE2b-256(key ‖ salt).
type salamanderConn struct {
	net.PacketConn
	key []byte
}

func (c *salamanderConn) xor(salt, in, out []byte) {
	mask := blake2b.Sum256(append(append([]byte{}, c.key...), salt...))
	for i := range in {
		out[i] = in[i] ^ mask[i%32]
	}
}

func (c *salamanderConn) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 2048)
	for {
		n, from, err := c.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, nil, err
		}
		if n <= 8 || n-8 > len(p) {
			continue
		}
		c.xor(buf[:8], buf[8:n], p)
		return n - 8, from, nil
	}
}

func (c *salamanderConn) WriteTo(p []byte, to net.Addr) (int, error) {
	out := make([]byte, 8+len(p))
	rand.Read(out[:8])
	c.xor(out[:8], p, out[8:])
	if _, err := c.PacketConn.WriteTo(out, to); err != nil {
		return 0, err
	}
	return len(p), nil
}
