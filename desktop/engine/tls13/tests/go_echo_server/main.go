// A TLS 1.3 echo server on Go's crypto/tls, a peer for the client's tests and
// bench: it prints its port, then echoes every connection until it ends.
package main

import (
	"crypto/tls"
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
	ln, err := tls.Listen("tcp", "127.0.0.1:0", config)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(os.Stdout, "port %d\n", ln.Addr().(*net.TCPAddr).Port)
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func(c net.Conn) {
			defer c.Close()
			if _, err := io.Copy(c, c); err != nil {
				log.Print(err)
			}
		}(c)
	}
}
