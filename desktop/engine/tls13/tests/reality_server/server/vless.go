package main

import (
	"context"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"sync"

	tls "corvane.test/reality_server/tls"
)

// headerReader takes the request header from the front of the stream and
// keeps what followed it in the same reads.
type headerReader struct {
	r   io.Reader
	buf []byte
}

func (h *headerReader) next(n int) ([]byte, error) {
	for len(h.buf) < n {
		tmp := make([]byte, 16384)
		k, err := h.r.Read(tmp)
		h.buf = append(h.buf, tmp[:k]...)
		if err != nil && len(h.buf) < n {
			return nil, err
		}
	}
	b := h.buf[:n]
	h.buf = h.buf[n:]
	return b, nil
}

type request struct {
	flow    string
	command byte
	dest    string
}

func readRequest(h *headerReader, uuid [16]byte) (*request, error) {
	b, err := h.next(18)
	if err != nil {
		return nil, err
	}
	if b[0] != 0 {
		return nil, fmt.Errorf("version %d", b[0])
	}
	if string(b[1:17]) != string(uuid[:]) {
		return nil, errors.New("unknown user")
	}
	addons, err := h.next(int(b[17]))
	if err != nil {
		return nil, err
	}
	req := &request{}
	if len(addons) >= 2 && addons[0] == 0x0a && int(addons[1]) <= len(addons)-2 {
		req.flow = string(addons[2 : 2+addons[1]])
	}
	c, err := h.next(1)
	if err != nil {
		return nil, err
	}
	req.command = c[0]
	if req.command == 3 {
		return req, nil
	}
	if req.command != 1 {
		return nil, fmt.Errorf("command %d", req.command)
	}
	pt, err := h.next(3)
	if err != nil {
		return nil, err
	}
	port := binary.BigEndian.Uint16(pt)
	var host string
	switch pt[2] {
	case 1, 3:
		size := 4
		if pt[2] == 3 {
			size = 16
		}
		a, err := h.next(size)
		if err != nil {
			return nil, err
		}
		host = net.IP(a).String()
	case 2:
		l, err := h.next(1)
		if err != nil {
			return nil, err
		}
		a, err := h.next(int(l[0]))
		if err != nil {
			return nil, err
		}
		host = string(a)
	default:
		return nil, fmt.Errorf("address type %d", pt[2])
	}
	req.dest = net.JoinHostPort(host, strconv.Itoa(int(port)))
	return req, nil
}

func loopback(addr string) bool {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return false
	}
	ip := net.ParseIP(host)
	return host == "localhost" || (ip != nil && ip.IsLoopback())
}

func serveVless(c *tls.Conn, raw *net.TCPConn, o *options) {
	h := &headerReader{r: c}
	req, err := readRequest(h, o.uuid)
	if err != nil {
		log.Printf("vless: request: %v", err)
		return
	}
	log.Printf("vless: command %d to %q, flow %q", req.command, req.dest, req.flow)
	t := &traffic{budget: 8}
	var r io.Reader = io.MultiReader(bytesReader(h.buf), c)
	var w io.Writer = c
	var vw *visionWriter
	if req.flow == "xtls-rprx-vision" {
		r = &visionReader{c: c, raw: raw, id: o.uuid, t: t, leftover: h.buf, probing: true}
		vw = &visionWriter{c: c, raw: raw, id: o.uuid, t: t, padding: true}
		w = vw
	} else if req.flow != "" {
		log.Printf("vless: unknown flow %q", req.flow)
		return
	}
	if req.command == 3 {
		c.Write([]byte{0, 0})
		serveXudp(r, w, o)
		return
	}
	if !o.anyDest && !loopback(req.dest) {
		log.Printf("vless: refusing non-loopback destination %q", req.dest)
		return
	}
	target, err := o.dialer.Dial("tcp", req.dest)
	if err != nil {
		log.Printf("vless: dial %s: %v", req.dest, err)
		return
	}
	defer target.Close()
	c.Write([]byte{0, 0})
	done := make(chan struct{})
	go func() {
		n, err := io.Copy(target, r)
		log.Printf("vless: uplink ended after %d bytes: %v", n, err)
		target.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	n, err := io.Copy(w, target)
	log.Printf("vless: downlink ended after %d bytes: %v", n, err)
	if vw != nil {
		vw.CloseWrite()
	} else {
		c.CloseWrite()
		raw.CloseWrite()
	}
	<-done
}

func bytesReader(b []byte) io.Reader {
	return &sliceReader{b: b}
}

type sliceReader struct{ b []byte }

func (s *sliceReader) Read(p []byte) (int, error) {
	if len(s.b) == 0 {
		return 0, io.EOF
	}
	n := copy(p, s.b)
	s.b = s.b[n:]
	return n, nil
}

// serveXudp carries the datagrams of one XUDP session and answers with Keep
// frames naming each reply's source.
func serveXudp(r io.Reader, w io.Writer, o *options) {
	local := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)}
	if o.anyDest {
		local = &net.UDPAddr{}
	}
	udp, err := net.ListenUDP("udp", local)
	if err != nil {
		log.Printf("xudp: %v", err)
		return
	}
	defer udp.Close()
	var mu sync.Mutex
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := udp.ReadFromUDP(buf)
			if err != nil {
				return
			}
			meta := []byte{0, 0, 2, 1, 2, byte(from.Port >> 8), byte(from.Port)}
			if ip4 := from.IP.To4(); ip4 != nil {
				meta = append(append(meta, 1), ip4...)
			} else {
				meta = append(append(meta, 3), from.IP.To16()...)
			}
			frame := []byte{byte(len(meta) >> 8), byte(len(meta))}
			frame = append(frame, meta...)
			frame = append(frame, byte(n>>8), byte(n))
			frame = append(frame, buf[:n]...)
			mu.Lock()
			_, err = w.Write(frame)
			mu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	var dest *net.UDPAddr
	for {
		var l [2]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			log.Printf("xudp: session ended: %v", err)
			return
		}
		meta := make([]byte, binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(r, meta); err != nil || len(meta) < 4 {
			log.Printf("xudp: bad frame")
			return
		}
		status, option := meta[2], meta[3]
		if len(meta) > 4 && meta[4] == 2 && len(meta) >= 8 {
			port := int(binary.BigEndian.Uint16(meta[5:]))
			switch meta[7] {
			case 1:
				if len(meta) >= 12 {
					dest = &net.UDPAddr{IP: net.IP(meta[8:12]), Port: port}
				}
			case 3:
				if len(meta) >= 24 {
					dest = &net.UDPAddr{IP: net.IP(meta[8:24]), Port: port}
				}
			case 2:
				if len(meta) >= 9 && len(meta) >= 9+int(meta[8]) {
					name := string(meta[9 : 9+int(meta[8])])
					if ips, err := o.dialer.Resolver.LookupIP(context.Background(), "ip4", name); err == nil && len(ips) > 0 {
						dest = &net.UDPAddr{IP: ips[0], Port: port}
					}
				}
			}
		}
		if status == 3 {
			log.Printf("xudp: client ended the session")
			return
		}
		if option&1 == 0 {
			continue
		}
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return
		}
		data := make([]byte, binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(r, data); err != nil {
			return
		}
		if dest == nil || (!o.anyDest && !dest.IP.IsLoopback()) {
			log.Printf("xudp: refusing destination %v", dest)
			continue
		}
		udp.WriteToUDP(data, dest)
	}
}
