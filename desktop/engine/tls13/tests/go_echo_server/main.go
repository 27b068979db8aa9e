// A TLS 1.3 echo server on Go's crypto/tls, a peer for the client's tests and
// bench: it prints its port, then echoes every connection until it ends.
package main

import (
	"crypto/tls"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strings"
)

func main() {
	cert := flag.String("cert", "", "certificate chain (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	alpn := flag.String("alpn", "h2,http/1.1", "ALPN protocols in preference order")
	curve := flag.String("curve", "", "only this group (p256 forces a retry for an X25519 share)")
	detach := flag.Bool("detach", false, "after one line over TLS, answer \"ok\" and go on without TLS")
	bulk := flag.Int("bulk", 0, "serve bulk transfers (see serveBulk) in writes of this many bytes")
	flag.Parse()
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	config := &tls.Config{
		Certificates: []tls.Certificate{pair},
		MinVersion:   tls.VersionTLS13,
		NextProtos:   strings.Split(*alpn, ","),
	}
	if *curve == "p256" {
		config.CurvePreferences = []tls.CurveID{tls.CurveP256}
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(os.Stdout, "port %d\n", ln.Addr().(*net.TCPAddr).Port)
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func(raw net.Conn) {
			defer raw.Close()
			c := tls.Server(raw, config)
			if *detach {
				serveDetached(c, raw)
				return
			}
			if *bulk > 0 {
				serveBulk(c, *bulk)
				return
			}
			if _, err := io.Copy(c, c); err != nil {
				log.Print(err)
			}
			c.Close()
		}(c)
	}
}

// The switch a direct-copy flow makes: a line over TLS, "ok" over TLS with
// raw bytes right behind it, then raw bytes both ways (echoed).
func serveDetached(c *tls.Conn, raw net.Conn) {
	line := make([]byte, 7)
	if _, err := io.ReadFull(c, line); err != nil {
		log.Print(err)
		return
	}
	if _, err := c.Write([]byte("ok")); err != nil {
		log.Print(err)
		return
	}
	if _, err := raw.Write([]byte("RAW-FROM-SERVER")); err != nil {
		log.Print(err)
		return
	}
	if _, err := io.Copy(raw, raw); err != nil {
		log.Print(err)
	}
}

// Bulk transfers for the bench: 'D' and a 64-bit size asks for that many
// bytes, sent in writes (so records) of chunk bytes; 'U' and a size announces
// that many bytes, answered with one byte once all arrived.
func serveBulk(c *tls.Conn, chunk int) {
	head := make([]byte, 9)
	if _, err := io.ReadFull(c, head); err != nil {
		return
	}
	size := int64(binary.BigEndian.Uint64(head[1:]))
	if head[0] == 'U' {
		if _, err := io.CopyN(io.Discard, c, size); err == nil {
			c.Write([]byte{1})
		}
		return
	}
	buf := make([]byte, chunk)
	for size > 0 {
		n := int64(len(buf))
		if n > size {
			n = size
		}
		if _, err := c.Write(buf[:n]); err != nil {
			return
		}
		size -= n
	}
}
