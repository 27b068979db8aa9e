// A Hysteria2 server for the engine's tests, on Go's QUIC stack: a peer that
// shares none of the client's code. It authenticates at POST /auth, proxies
// TCP streams, relays UDP over datagrams with fragments, optionally
// obfuscates every packet, and listens on several ports that feed one QUIC
// listener, as a port range forwarded to one port would.
//
// On start it prints "listening <addr> <addr>..." on stdout, then "path
// <local> <remote>" whenever a client is heard on a socket for the first
// time; it runs until stdin closes, so it never outlives the test that
// started it, or with -keep until it is killed, for a lab that outlives
// its starter.
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

// Connections by the remote address they were accepted from, so the HTTP
// handler, which sees only that address, can mark its connection as
// authenticated.
type registry struct {
	mu     sync.Mutex
	byAddr map[string]quic.EarlyConnection
	authed map[quic.Connection]bool
}

func (r *registry) add(c quic.EarlyConnection) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.byAddr[c.RemoteAddr().String()] = c
	go func() {
		<-c.Context().Done()
		r.mu.Lock()
		defer r.mu.Unlock()
		delete(r.byAddr, c.RemoteAddr().String())
		delete(r.authed, c)
	}()
}

func (r *registry) authenticate(addr string) quic.Connection {
	r.mu.Lock()
	defer r.mu.Unlock()
	c := r.byAddr[addr]
	if c != nil {
		r.authed[c] = true
	}
	return c
}

func (r *registry) isAuthed(c quic.Connection) bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.authed[c]
}

type recordingListener struct {
	quic.EarlyListener
	reg *registry
}

func (l recordingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		l.reg.add(c)
	}
	return c, err
}

// "127.0.0.1:0", "127.0.0.1:40000" or a range "127.0.0.1:40000-40009".
func listenAddrs(spec string) ([]*net.UDPConn, error) {
	var conns []*net.UDPConn
	for _, item := range strings.Split(spec, ",") {
		host, ports, err := net.SplitHostPort(item)
		if err != nil {
			return nil, err
		}
		first, last := ports, ports
		if i := strings.IndexByte(ports, '-'); i >= 0 {
			first, last = ports[:i], ports[i+1:]
		}
		a, errA := strconv.Atoi(first)
		b, errB := strconv.Atoi(last)
		if errA != nil || errB != nil || a > b {
			return nil, fmt.Errorf("bad port range %q", ports)
		}
		for p := a; p <= b; p++ {
			c, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(host), Port: p})
			if err != nil {
				return nil, err
			}
			setBuffers(c)
			conns = append(conns, c)
		}
	}
	return conns, nil
}

// Large socket buffers, so a burst at bench rates is not dropped by this
// server before QUIC sees it: forced past the machine's limit where the
// server runs as root, else as large as the limit lets them be.
func setBuffers(c *net.UDPConn) {
	const size = 16 << 20
	raw, err := c.SyscallConn()
	if err == nil {
		raw.Control(func(fd uintptr) {
			err = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUFFORCE, size)
			if err == nil {
				err = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_SNDBUFFORCE, size)
			}
		})
	}
	if err != nil {
		c.SetReadBuffer(size)
		c.SetWriteBuffer(size)
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP addresses, comma-separated; a port may be a range a-b")
	password := flag.String("password", "", "the password clients must send")
	obfs := flag.String("obfs", "", "Salamander password; empty: no obfuscation")
	certFile := flag.String("cert", "", "certificate chain (PEM); empty: a self-signed one")
	keyFile := flag.String("key", "", "private key (PEM)")
	udp := flag.Bool("udp", true, "relay UDP")
	follow := flag.Bool("follow", false, "send replies to the client address heard last (one client)")
	ccRx := flag.String("cc-rx", "0", "the Hysteria-CC-RX answer: a rate in bytes/s, 0 or auto")
	keep := flag.Bool("keep", false, "run until killed instead of until stdin closes")
	dns := flag.String("dns", "", "host:port of the DNS server for destination names; empty: the system's")
	flag.Parse()

	if *dns != "" {
		server := *dns
		net.DefaultResolver = &net.Resolver{PreferGo: true,
			Dial: func(ctx context.Context, network, _ string) (net.Conn, error) {
				return (&net.Dialer{}).DialContext(ctx, network, server)
			}}
	}

	cert, err := selfSigned()
	if *certFile != "" {
		cert, err = tls.LoadX509KeyPair(*certFile, *keyFile)
	}
	if err != nil {
		log.Fatalf("certificate: %v", err)
	}
	sockets, err := listenAddrs(*listen)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	var packets net.PacketConn = newMultiConn(sockets, *follow)
	if *obfs != "" {
		packets = &salamanderConn{PacketConn: packets, key: []byte(*obfs)}
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
	quicConf := &quic.Config{
		EnableDatagrams:                true,
		MaxIdleTimeout:                 30 * time.Second,
		MaxIncomingStreams:             1024,
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
		// A fixed key, so a restarted server resets the connections of the one before.
		StatelessResetKey: []byte("corvane hysteria2 test server"),
	}
	ln, err := quic.ListenEarly(packets, tlsConf, quicConf)
	if err != nil {
		log.Fatalf("quic listen: %v", err)
	}
	reg := &registry{byAddr: map[string]quic.EarlyConnection{}, authed: map[quic.Connection]bool{}}
	server := &http3.Server{
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPost || r.Host != "hysteria" || r.URL.Path != "/auth" ||
				r.Header.Get("Hysteria-Auth") != *password {
				http.NotFound(w, r)
				return
			}
			conn := reg.authenticate(r.RemoteAddr)
			if conn == nil {
				http.NotFound(w, r)
				return
			}
			w.Header().Set("Hysteria-UDP", strconv.FormatBool(*udp))
			w.Header().Set("Hysteria-CC-RX", *ccRx)
			w.Header().Set("Hysteria-Padding", strings.Repeat("p", 100))
			w.WriteHeader(233)
			if *udp {
				go relayUDP(conn)
			}
		}),
		StreamHijacker: func(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
			if err != nil || ft != tcpRequestType {
				return false, nil
			}
			if !reg.isAuthed(conn) {
				str.CancelRead(0)
				str.CancelWrite(0)
				return true, nil
			}
			go proxyTCP(str)
			return true, nil
		},
	}
	var addrs []string
	for _, s := range sockets {
		addrs = append(addrs, s.LocalAddr().String())
	}
	fmt.Printf("listening %s\n", strings.Join(addrs, " "))
	if !*keep {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			os.Exit(0)
		}()
	}
	log.Fatal(server.ServeListener(recordingListener{ln, reg}))
}

func selfSigned() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	template := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "hysteria2.test"},
		DNSNames:     []string{"hysteria2.test"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}
