// A REALITY and VLESS server for the engine's tests, never part of the
// product. It prints "listening <port>" on stdout, logs every verdict on
// stderr, and serves until killed.
//
// With -private-key it speaks REALITY: a ClientHello whose session id opens
// under the AuthKey gets a TLS 1.3 handshake with a certificate that proves
// the key; any other connection is relayed unchanged to -target. Without it,
// it speaks plain TLS with -cert and -key. Behind TLS it serves VLESS for
// one user id, with or without the vision flow, towards loopback only
// unless -any-destination (the lab) says otherwise.
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/base64"
	"encoding/hex"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"strings"

	tls "corvane.test/reality_server/tls"
)

type options struct {
	privateKey  []byte             // X25519 private key; nil: plain TLS
	shortIDs    [][8]byte          // accepted short ids, zero-padded
	serverNames []string           // accepted SNI values; empty: any
	target      string             // where unauthenticated connections are relayed
	signingKey  ed25519.PrivateKey // signs CertificateVerify under REALITY
	tlsConfig   *tls.Config        // plain TLS mode
	uuid        [16]byte           // the one VLESS user
	anyDest     bool               // serve every destination, not only loopback (the lab)
	dialer      *net.Dialer        // resolves names through -dns when given
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "listening address")
	priv := flag.String("private-key", "", "X25519 private key, base64url without padding")
	shortIDs := flag.String("short-ids", "", "comma-separated hex short ids")
	names := flag.String("server-names", "", "comma-separated server names REALITY accepts")
	target := flag.String("target", "", "host:port that unauthenticated connections are relayed to")
	certFile := flag.String("cert", "", "certificate PEM for plain TLS")
	keyFile := flag.String("key", "", "private key PEM for plain TLS")
	uuid := flag.String("uuid", "", "VLESS user id")
	anyDest := flag.Bool("any-destination", false, "serve destinations beyond loopback")
	dns := flag.String("dns", "", "host:port of the DNS server for destination names")
	flag.Parse()
	log.SetFlags(log.Lmicroseconds)

	o := &options{anyDest: *anyDest, dialer: &net.Dialer{}}
	if *dns != "" {
		server := *dns
		o.dialer.Resolver = &net.Resolver{PreferGo: true,
			Dial: func(ctx context.Context, network, _ string) (net.Conn, error) {
				return (&net.Dialer{}).DialContext(ctx, network, server)
			}}
	}
	id, err := hex.DecodeString(strings.ReplaceAll(*uuid, "-", ""))
	if err != nil || len(id) != 16 {
		log.Fatalf("bad -uuid %q", *uuid)
	}
	copy(o.uuid[:], id)
	if *priv != "" {
		if o.privateKey, err = base64.RawURLEncoding.DecodeString(*priv); err != nil || len(o.privateKey) != 32 {
			log.Fatalf("bad -private-key")
		}
		for _, s := range strings.Split(*shortIDs, ",") {
			b, err := hex.DecodeString(s)
			if err != nil || len(b) > 8 {
				log.Fatalf("bad short id %q", s)
			}
			var sid [8]byte
			copy(sid[:], b)
			o.shortIDs = append(o.shortIDs, sid)
		}
		if *names != "" {
			o.serverNames = strings.Split(*names, ",")
		}
		o.target = *target
		if _, o.signingKey, err = ed25519.GenerateKey(rand.Reader); err != nil {
			log.Fatal(err)
		}
	} else {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatalf("plain TLS needs -cert and -key: %v", err)
		}
		o.tlsConfig = &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	}

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(c.(*net.TCPConn), o)
	}
}

func serve(raw *net.TCPConn, o *options) {
	defer raw.Close()
	var conn *tls.Conn
	if o.privateKey != nil {
		conn = acceptReality(raw, o)
		if conn == nil {
			return
		}
	} else {
		conn = tls.Server(raw, o.tlsConfig)
	}
	if err := conn.Handshake(); err != nil {
		log.Printf("tls: handshake: %v", err)
		return
	}
	serveVless(conn, raw, o)
}
