package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"io"
	"net"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

const tcpRequestType http3.FrameType = 0x401

func appendVarint(b []byte, v uint64) []byte {
	switch {
	case v < 1<<6:
		return append(b, byte(v))
	case v < 1<<14:
		return append(b, byte(v>>8)|0x40, byte(v))
	case v < 1<<30:
		return append(b, byte(v>>24)|0x80, byte(v>>16), byte(v>>8), byte(v))
	}
	return append(b, byte(v>>56)|0xc0, byte(v>>48), byte(v>>40), byte(v>>32), byte(v>>24),
		byte(v>>16), byte(v>>8), byte(v))
}

// Status, message and padding, as every TCP answer is framed.
func tcpResponse(ok bool, message string) []byte {
	status := byte(1)
	if ok {
		status = 0
	}
	padding := make([]byte, 300)
	rand.Read(padding)
	b := append([]byte{status}, appendVarint(nil, uint64(len(message)))...)
	b = append(b, message...)
	b = appendVarint(b, uint64(len(padding)))
	return append(b, padding...)
}

// The rest of the request after its frame type: address and padding.
func readTCPRequest(r *bufio.Reader) (string, error) {
	n, err := quicvarint.Read(r)
	if err != nil || n == 0 || n > 2048 {
		return "", errors.New("bad address length")
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(r, addr); err != nil {
		return "", err
	}
	pad, err := quicvarint.Read(r)
	if err != nil || pad > 4096 {
		return "", errors.New("bad padding length")
	}
	if _, err := io.CopyN(io.Discard, r, int64(pad)); err != nil {
		return "", err
	}
	return string(addr), nil
}

// Relays both ways with half-closes. Once either side fails, both end, and
// the stream's receiving half is always cancelled or read to its end: quic-go
// frees a stream, and its slot among the incoming ones, only then.
func proxyTCP(str quic.Stream) {
	defer str.CancelRead(0)
	r := bufio.NewReader(str)
	addr, err := readTCPRequest(r)
	if err != nil {
		str.CancelWrite(0)
		return
	}
	target, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		str.Write(tcpResponse(false, err.Error()))
		str.Close()
		return
	}
	defer target.Close()
	if _, err := str.Write(tcpResponse(true, "")); err != nil {
		str.CancelWrite(0)
		return
	}
	done := make(chan struct{})
	go func() {
		defer close(done)
		if _, err := io.Copy(target, r); err != nil {
			str.CancelRead(0)
			target.Close()
			return
		}
		target.(*net.TCPConn).CloseWrite()
	}()
	if _, err := io.Copy(str, target); err != nil {
		str.CancelWrite(0)
		str.CancelRead(0)
	} else {
		str.Close()
	}
	<-done
}

// ---- UDP ----

type udpMessage struct {
	session   uint32
	packetID  uint16
	fragID    uint8
	fragCount uint8
	addr      string
	payload   []byte
}

func parseUDPMessage(b []byte) (udpMessage, bool) {
	var m udpMessage
	if len(b) < 9 {
		return m, false
	}
	m.session = binary.BigEndian.Uint32(b)
	m.packetID = binary.BigEndian.Uint16(b[4:])
	m.fragID, m.fragCount = b[6], b[7]
	r := bytes.NewReader(b[8:])
	n, err := quicvarint.Read(r)
	if err != nil || n == 0 || n > 2048 {
		return m, false
	}
	rest := b[len(b)-r.Len():]
	if uint64(len(rest)) <= n {
		return m, false
	}
	m.addr, m.payload = string(rest[:n]), rest[n:]
	return m, true
}

func (m udpMessage) appendTo(b []byte) []byte {
	b = binary.BigEndian.AppendUint32(b, m.session)
	b = binary.BigEndian.AppendUint16(b, m.packetID)
	b = append(b, m.fragID, m.fragCount)
	b = appendVarint(b, uint64(len(m.addr)))
	b = append(b, m.addr...)
	return append(b, m.payload...)
}

// One packet in progress per session; any gap drops it.
type defragger struct {
	packetID uint16
	parts    [][]byte
	got      int
}

func (d *defragger) add(m udpMessage) []byte {
	if m.fragCount <= 1 {
		return m.payload
	}
	if m.fragID >= m.fragCount {
		return nil
	}
	if d.parts == nil || m.packetID != d.packetID || int(m.fragCount) != len(d.parts) {
		d.packetID, d.parts, d.got = m.packetID, make([][]byte, m.fragCount), 0
	}
	if d.parts[m.fragID] == nil {
		d.parts[m.fragID] = append([]byte{}, m.payload...)
		d.got++
	}
	if d.got < len(d.parts) {
		return nil
	}
	var whole []byte
	for _, p := range d.parts {
		whole = append(whole, p...)
	}
	d.parts = nil
	return whole
}

type udpSession struct {
	socket *net.UDPConn
	defrag defragger
}

// The largest fragment this server sends; the engine's client accepts 1,200-byte frames.
const maxDatagram = 1150

func sendUDP(conn quic.Connection, session uint32, from string, payload []byte) {
	m := udpMessage{session: session, fragCount: 1, addr: from, payload: payload}
	whole := m.appendTo(nil)
	if len(whole) <= maxDatagram {
		conn.SendMessage(whole)
		return
	}
	var id [2]byte
	rand.Read(id[:])
	m.packetID = binary.BigEndian.Uint16(id[:]) | 1
	slice := maxDatagram - (len(whole) - len(payload))
	m.fragCount = uint8((len(payload) + slice - 1) / slice)
	for i := 0; i < int(m.fragCount); i++ {
		end := (i + 1) * slice
		if end > len(payload) {
			end = len(payload)
		}
		m.fragID, m.payload = uint8(i), payload[i*slice:end]
		conn.SendMessage(m.appendTo(nil))
	}
}

func relayUDP(conn quic.Connection) {
	var mu sync.Mutex
	sessions := map[uint32]*udpSession{}
	defer func() {
		mu.Lock()
		for _, s := range sessions {
			s.socket.Close()
		}
		mu.Unlock()
	}()
	for {
		b, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, ok := parseUDPMessage(b)
		if !ok {
			continue
		}
		mu.Lock()
		s := sessions[m.session]
		if s == nil {
			socket, err := net.ListenUDP("udp", nil)
			if err != nil {
				mu.Unlock()
				continue
			}
			s = &udpSession{socket: socket}
			sessions[m.session] = s
			go func(id uint32, socket *net.UDPConn) {
				buf := make([]byte, 65536)
				for {
					n, from, err := socket.ReadFrom(buf)
					if err != nil {
						return
					}
					sendUDP(conn, id, from.String(), append([]byte{}, buf[:n]...))
				}
			}(m.session, socket)
		}
		payload := s.defrag.add(m)
		mu.Unlock()
		if payload == nil {
			continue
		}
		if to, err := net.ResolveUDPAddr("udp", m.addr); err == nil {
			s.socket.WriteTo(payload, to)
		}
	}
}
